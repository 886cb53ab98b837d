/*
 * ivraAssert.cpp --
 *
 *	Contracts of objects and classes: the assertion stores with their
 *	condition lists, the methods invar, instinvar and check, and the
 *	checks the dispatcher runs around method calls.
 *
 *	Invariant of the checks: while conditions of an object are being
 *	evaluated, its checkFlags are 0, so methods the conditions call on
 *	the same object run unchecked and checking never recurses.
 */

#include "ivraInt.h"

#include <cctype>
#include <cstring>
#include <initializer_list>

namespace {

struct CheckOption {
    const char *name;
    unsigned short bits;
};
constexpr CheckOption checkOptions[] = {
    {"all", IVRA_CHECK_ALL}, {"instinvar", IVRA_CHECK_INSTINVAR},
    {"invar", IVRA_CHECK_INVAR}, {"pre", IVRA_CHECK_PRE}, {"post", IVRA_CHECK_POST}
};

/* Methods whose calls never evaluate conditions: those that set up or
 * look at the contracts themselves. */
constexpr const char *uncheckedMethods[] = {
    "check", "info", "invar", "instinvar", "proc", "instproc"
};

/*
 *----------------------------------------------------------------------
 *
 * BuildConditionList --
 *
 *	One node per element of the list value, in element order. A value
 *	that is not a list gives no conditions.
 *
 *----------------------------------------------------------------------
 */

IvraTclObjList *
BuildConditionList(Tcl_Obj *value)
{
    int n;
    Tcl_Obj **elems;
    if (Tcl_ListObjGetElements(nullptr, value, &n, &elems) != TCL_OK) {
	return nullptr;
    }
    IvraTclObjList *head = nullptr;
    IvraTclObjList **tail = &head;
    for (int i = 0; i < n; i++) {
	IvraTclObjList *node = static_cast<IvraTclObjList *>(
		IvraAlloc(sizeof(IvraTclObjList)));
	node->content = elems[i];
	Tcl_IncrRefCount(node->content);
	*tail = node;
	tail = &node->nextPtr;
    }
    return head;
}

/*
 *----------------------------------------------------------------------
 *
 * FindMethodConditions --
 *
 *	The conditions recorded for a method name, or NULL.
 *
 *----------------------------------------------------------------------
 */

IvraProcAssertion *
FindMethodConditions(IvraAssertionStore *store, const char *name)
{
    if (store == nullptr) {
	return nullptr;
    }
    Tcl_HashEntry *h = Tcl_FindHashEntry(&store->procs, name);
    return h ? static_cast<IvraProcAssertion *>(Tcl_GetHashValue(h))
	    : nullptr;
}

inline IvraAssertionStore *
ObjectStore(IvraObject *obj)
{
    return obj->extras ? obj->extras->assertionStore : nullptr;
}

inline IvraAssertionStore *
ClassStore(IvraClass *cl)
{
    return cl->extras ? cl->extras->assertionStore : nullptr;
}

/*
 *----------------------------------------------------------------------
 *
 * AppendConditions --
 *
 *	Adds the conditions of a list to a snapshot list value. Checks run
 *	over snapshots because a condition may call methods that replace or
 *	free the lists (invar, instproc, destroy) or change the class graph.
 *
 *----------------------------------------------------------------------
 */

void
AppendConditions(Tcl_Obj *snapshot, IvraTclObjList *conditions)
{
    for (IvraTclObjList *n = conditions; n != nullptr; n = n->nextPtr) {
	Tcl_ListObjAppendElement(nullptr, snapshot, n->content);
    }
}

/*
 *----------------------------------------------------------------------
 *
 * EvaluateInObject --
 *
 *	One condition in the object's variable context, with the object as
 *	self and with its checks off meanwhile.
 *
 *----------------------------------------------------------------------
 */

int
EvaluateInObject(Tcl_Interp *interp, IvraObject *obj, Tcl_Obj *condition)
{
    IvraObjectScope scope(interp, obj);
    IvraCallStackEntry *entry = IvraPushCallStackEntry(interp, obj, nullptr,
	    nullptr, nullptr, 0, nullptr, 0, 0);
    if (entry == nullptr) {
	return TCL_ERROR;
    }
    unsigned short saved = obj->extras->checkFlags;
    obj->extras->checkFlags = 0;
    int code = IvraEvaluateCondition(interp, condition);
    /* Deleting the object's command at once frees the optional record. */
    if (obj->extras != nullptr) {
	obj->extras->checkFlags = saved;
    }
    IvraPopCallStackEntry(interp, entry);
    return code;
}

/*
 *----------------------------------------------------------------------
 *
 * CheckConditionList --
 *
 *	Evaluates the conditions of a snapshot for a call of procName.
 *	When all hold, the interpreter's state (a method's result or error
 *	included) is as before; otherwise the message tells which failed, in
 *	the call of which method. The name is the checked method's own: the
 *	current call-stack entry may belong to a filter that passed the call
 *	on, or to the caller of a compiled method, which has no entry.
 *
 *----------------------------------------------------------------------
 */

int
CheckConditionList(Tcl_Interp *interp, IvraObject *obj, Tcl_Obj *snapshot,
	const char *procName)
{
    int n;
    Tcl_Obj **conditions;
    Tcl_ListObjGetElements(nullptr, snapshot, &n, &conditions);
    if (n == 0) {
	return TCL_OK;
    }
    Tcl_InterpState state = Tcl_SaveInterpState(interp, TCL_OK);
    IvraRecordRef keepRecord(obj);
    for (int i = 0; i < n; i++) {
	Tcl_Obj *condition = conditions[i];
	if (std::strchr(TclGetString(condition), '#') != nullptr) {
	    continue;			/* commented out */
	}
	if (obj->extras == nullptr) {
	    break;			/* re-created: a fresh object checks nothing */
	}
	Tcl_ResetResult(interp);
	int code = EvaluateInObject(interp, obj, condition);
	if (code == TCL_OK && obj->liveInterp != nullptr) {
	    continue;
	}
	Tcl_DiscardInterpState(state);
	if (obj->liveInterp == nullptr) {
	    /* The method must not run on (or return from) a freed object. */
	    return IvraVarErrMsg(interp, "Error in Assertion: {",
		    TclGetString(condition), "} in proc '", procName,
		    "'\n\nthe condition deleted the object",
		    static_cast<char *>(nullptr));
	}
	if (code == IVRA_CONDITION_FALSE) {
	    return IvraVarErrMsg(interp, "Assertion failed check: {",
		    TclGetString(condition), "} in proc '", procName, "'",
		    static_cast<char *>(nullptr));
	}
	IvraObjRef message(Tcl_GetObjResult(interp));
	IvraErrorCodeKeep keep(interp);
	return IvraVarErrMsg(interp, "Error in Assertion: {",
		TclGetString(condition), "} in proc '", procName, "'\n\n",
		TclGetString(message.get()), static_cast<char *>(nullptr));
    }
    (void) Tcl_RestoreInterpState(interp, state);
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * Unchecked --
 *
 *	Whether a call of the method evaluates no conditions at all.
 *
 *----------------------------------------------------------------------
 */

bool
Unchecked(IvraObject *obj, const char *methodName)
{
    if (obj->liveInterp == nullptr || obj->extras == nullptr) {
	return true;
    }
    for (const char *name : uncheckedMethods) {
	if (std::strcmp(name, methodName) == 0) {
	    return true;
	}
    }
    return false;
}

/*
 *----------------------------------------------------------------------
 *
 * ReplaceInvariants --
 *
 *	The invariants of a store become the conditions of the value; the
 *	store is created if needed.
 *
 *----------------------------------------------------------------------
 */

void
ReplaceInvariants(IvraAssertionStore **storePtr, Tcl_Obj *value)
{
    if (*storePtr == nullptr) {
	*storePtr = IvraNewAssertionStore();
    } else {
	IvraDeleteTclObjList((*storePtr)->invariants);
    }
    (*storePtr)->invariants = BuildConditionList(value);
}

} // namespace

/*
 *----------------------------------------------------------------------
 *
 * IvraConditionText --
 *
 *	Conditions as "{c1} {c2} ...", each text in braces as it was given
 *	(not quoted as a list would quote it): the form info invar, pre and
 *	post report and copying hands back to the defining methods.
 *
 *----------------------------------------------------------------------
 */

Tcl_Obj *
IvraConditionText(IvraTclObjList *conditions)
{
    Tcl_Obj *text = Tcl_NewObj();
    for (IvraTclObjList *n = conditions; n != nullptr; n = n->nextPtr) {
	Tcl_AppendStringsToObj(text, n == conditions ? "{" : " {",
		TclGetString(n->content), "}", static_cast<char *>(nullptr));
    }
    return text;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraDeleteTclObjList --
 *
 *	Releases every value of a guard or condition list and frees its
 *	nodes.
 *
 *----------------------------------------------------------------------
 */

void
IvraDeleteTclObjList(IvraTclObjList *list)
{
    while (list != nullptr) {
	IvraTclObjList *next = list->nextPtr;
	Tcl_DecrRefCount(list->content);
	IvraFree(list);
	list = next;
    }
}

/*
 *----------------------------------------------------------------------
 *
 * Condition scripts --
 *
 *	Tcl_ExprObj saves the interpreter's state before the expression and
 *	restores it after, which costs more than a simple guard itself. An
 *	expression that can run no command (no bracket, no function call or
 *	array element) can change nothing but the result, which the caller
 *	replaces anyway (a variable trace written in Tcl keeps the state
 *	itself). Such an expression runs as the script "::expr {...}",
 *	compiled once and kept, as long as ::expr is Tcl's own, compiled in
 *	line, and no execution trace would see it run (Tcl_ExprObj is no
 *	command call); one that is a single variable reference, the usual
 *	guard, is just that variable read, whose value the expression would
 *	give. An
 *	error is Tcl's error of the expression; callers report it under a
 *	message of their own, which drops the error information. The forms
 *	are kept in a few slots of the state, found by the expression value,
 *	which a slot holds.
 *
 *----------------------------------------------------------------------
 */

struct IvraConditionScript {
    Tcl_Obj *expr;			/* held; NULL: a free slot */
    Tcl_Obj *script;			/* "::expr {expr}", held; NULL: the
					 * expression may run commands */
    Tcl_Obj *varName;			/* the variable of "$name", held; or
					 * NULL */
};

enum { CONDITION_SCRIPTS = 8 };

static void
ReleaseSlot(IvraConditionScript *slot)
{
    for (Tcl_Obj *held : {slot->expr, slot->script, slot->varName}) {
	if (held != nullptr) {
	    Tcl_DecrRefCount(held);
	}
    }
}

/*
 * The variable name of an expression that is "$name" and nothing else: a
 * name of word characters and namespace separators (two colons or more),
 * as Tcl parses it; NULL otherwise.
 */
static Tcl_Obj *
ReferencedVariable(const char *text)
{
    if (text[0] != '$' || text[1] == '\0') {
	return nullptr;
    }
    const char *p = text + 1;
    while (*p != '\0') {
	if (*p == ':') {
	    const char *run = p;
	    while (*p == ':') {
		p++;
	    }
	    if (p - run < 2 || *p == '\0') {
		return nullptr;
	    }
	} else if (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_') {
	    p++;
	} else {
	    return nullptr;
	}
    }
    return Tcl_NewStringObj(text + 1, -1);
}

static IvraConditionScript *
ConditionScript(Tcl_Interp *interp, Tcl_Obj *expr)
{
    IvraRuntimeState *rs = IvraState(interp);
    if (rs->conditionScripts == nullptr) {
	rs->conditionScripts = static_cast<IvraConditionScript *>(IvraAlloc(
		sizeof(IvraConditionScript) * CONDITION_SCRIPTS));
    }
    IvraConditionScript *slot = &rs->conditionScripts[
	    (reinterpret_cast<uintptr_t>(expr) >> 4) % CONDITION_SCRIPTS];
    if (slot->expr != expr) {
	const char *text = TclGetString(expr);
	Tcl_Obj *script = nullptr, *varName = nullptr;
	if (std::strpbrk(text, "[(") == nullptr) {
	    Tcl_Obj *words[2] = {IvraGlobalName(interp, IVRA_EXPR), expr};
	    IvraObjRef list(Tcl_NewListObj(2, words));
	    script = Tcl_NewStringObj(TclGetString(list.get()), -1);
	    Tcl_IncrRefCount(script);
	    varName = ReferencedVariable(text);
	    if (varName != nullptr) {
		Tcl_IncrRefCount(varName);
	    }
	}
	Tcl_IncrRefCount(expr);
	ReleaseSlot(slot);
	slot->expr = expr;
	slot->script = script;
	slot->varName = varName;
    }
    if (slot->script == nullptr) {
	return nullptr;
    }
    /* Compiled in line: the command is the built-in found at load, and
     * no trace asks to see the commands Tcl runs. */
    Command *exprCmd = reinterpret_cast<Command *>(Tcl_GetCommandFromObj(
	    interp, IvraGlobalName(interp, IVRA_EXPR)));
    return exprCmd != nullptr && exprCmd->compileProc != nullptr
	    && exprCmd->compileProc == rs->exprCompileProc
	    && !(exprCmd->flags & CMD_HAS_EXEC_TRACES)
	    && reinterpret_cast<Interp *>(interp)->tracePtr == nullptr
	    ? slot : nullptr;
}

void
IvraFreeConditionScripts(IvraRuntimeState *rs)
{
    if (rs->conditionScripts == nullptr) {
	return;
    }
    for (int i = 0; i < CONDITION_SCRIPTS; i++) {
	ReleaseSlot(&rs->conditionScripts[i]);
    }
    IvraFree(rs->conditionScripts);
    rs->conditionScripts = nullptr;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraEvaluateCondition --
 *
 *	Evaluates an expression as Tcl's own expr does, whatever a script
 *	made of the command, without a command call: TCL_OK when it gives a
 *	non-zero integer, IVRA_CONDITION_FALSE for 0, otherwise the failing
 *	code with Tcl's message (a result that is no integer is an error).
 *	The result is the expression's value.
 *
 *----------------------------------------------------------------------
 */

int
IvraEvaluateCondition(Tcl_Interp *interp, Tcl_Obj *expr)
{
    IvraConditionScript *form = ConditionScript(interp, expr);
    int code = TCL_OK;
    if (form != nullptr && form->varName != nullptr) {
	/* A read trace may evaluate conditions that take over the slot. */
	IvraObjRef varName(form->varName);
	Tcl_Obj *value = Tcl_ObjGetVar2(interp, varName.get(), nullptr,
		TCL_LEAVE_ERR_MSG);
	if (value == nullptr) {
	    return TCL_ERROR;
	}
	Tcl_SetObjResult(interp, value);
    } else if (form != nullptr) {
	code = Tcl_EvalObjEx(interp, form->script, 0);
    } else {
	Tcl_Obj *resultPtr;
	code = Tcl_ExprObj(interp, expr, &resultPtr);
	if (code == TCL_OK) {
	    Tcl_SetObjResult(interp, resultPtr);
	    Tcl_DecrRefCount(resultPtr);
	}
    }
    if (code != TCL_OK) {
	return code;
    }
    int value;
    code = Tcl_GetIntFromObj(interp, Tcl_GetObjResult(interp), &value);
    if (code != TCL_OK) {
	return code;
    }
    return value == 0 ? IVRA_CONDITION_FALSE : TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraNewAssertionStore --
 *
 *	An empty store: no invariants, no method conditions.
 *
 *----------------------------------------------------------------------
 */

IvraAssertionStore *
IvraNewAssertionStore(void)
{
    IvraAssertionStore *store = static_cast<IvraAssertionStore *>(
	    IvraAlloc(sizeof(IvraAssertionStore)));
    Tcl_InitHashTable(&store->procs, TCL_STRING_KEYS);
    return store;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraRecordMethodConditions --
 *
 *	The method's conditions become those of the two list values, in
 *	place of any recorded before.
 *
 *----------------------------------------------------------------------
 */

void
IvraRecordMethodConditions(IvraAssertionStore *store, const char *name,
	Tcl_Obj *pre, Tcl_Obj *post)
{
    IvraRemoveMethodConditions(store, name);
    IvraProcAssertion *pa = static_cast<IvraProcAssertion *>(
	    IvraAlloc(sizeof(IvraProcAssertion)));
    pa->pre = BuildConditionList(pre);
    pa->post = BuildConditionList(post);
    int isNew;
    Tcl_SetHashValue(Tcl_CreateHashEntry(&store->procs, name, &isNew), pa);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraRemoveMethodConditions --
 *
 *	Forgets the method's conditions; none recorded is no error.
 *
 *----------------------------------------------------------------------
 */

void
IvraRemoveMethodConditions(IvraAssertionStore *store, const char *name)
{
    if (store == nullptr) {
	return;
    }
    Tcl_HashEntry *h = Tcl_FindHashEntry(&store->procs, name);
    if (h == nullptr) {
	return;
    }
    IvraProcAssertion *pa =
	    static_cast<IvraProcAssertion *>(Tcl_GetHashValue(h));
    IvraDeleteTclObjList(pa->pre);
    IvraDeleteTclObjList(pa->post);
    IvraFree(pa);
    Tcl_DeleteHashEntry(h);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraDeleteAssertionStore --
 *
 *	Frees a store with everything it holds (its owner is destroyed).
 *
 *----------------------------------------------------------------------
 */

void
IvraDeleteAssertionStore(IvraAssertionStore *store)
{
    if (store == nullptr) {
	return;
    }
    Tcl_HashSearch search;
    for (Tcl_HashEntry *h = Tcl_FirstHashEntry(&store->procs, &search);
	    h != nullptr; h = Tcl_NextHashEntry(&search)) {
	IvraProcAssertion *pa =
		static_cast<IvraProcAssertion *>(Tcl_GetHashValue(h));
	IvraDeleteTclObjList(pa->pre);
	IvraDeleteTclObjList(pa->post);
	IvraFree(pa);
    }
    Tcl_DeleteHashTable(&store->procs);
    IvraDeleteTclObjList(store->invariants);
    IvraFree(store);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraMethodConditionTexts --
 *
 *	The recorded pre- and post-conditions of a method as two new values
 *	"{c1} {c2} ...", which read back as the lists they came from.
 *
 *----------------------------------------------------------------------
 */

int
IvraMethodConditionTexts(IvraAssertionStore *store, const char *name,
	Tcl_Obj **prePtr, Tcl_Obj **postPtr)
{
    IvraProcAssertion *pa = FindMethodConditions(store, name);
    if (pa == nullptr) {
	return 0;
    }
    *prePtr = IvraConditionText(pa->pre);
    *postPtr = IvraConditionText(pa->post);
    return 1;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraCheckInvariants --
 *
 *	The object's own invariants (with "invar" on), then those of every
 *	class of its precedence order (with "instinvar" on), until one
 *	fails.
 *
 *----------------------------------------------------------------------
 */

int
IvraCheckInvariants(Tcl_Interp *interp, IvraObject *obj,
	const char *methodName)
{
    if (Unchecked(obj, methodName)) {
	return TCL_OK;
    }
    unsigned short flags = obj->extras->checkFlags;
    IvraObjRef snapshot(Tcl_NewObj());
    if ((flags & IVRA_CHECK_INVAR) && obj->extras->assertionStore != nullptr) {
	AppendConditions(snapshot.get(),
		obj->extras->assertionStore->invariants);
    }
    if ((flags & IVRA_CHECK_INSTINVAR) && obj->objClass != nullptr) {
	for (IvraClasses *c = IvraComputePrecedence(obj->objClass);
		c != nullptr; c = c->next) {
	    IvraAssertionStore *store = ClassStore(c->cls);
	    if (store != nullptr) {
		AppendConditions(snapshot.get(), store->invariants);
	    }
	}
    }
    return CheckConditionList(interp, obj, snapshot.get(), methodName);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraCheckMethodConditions --
 *
 *	The pre- (kind 4) or post-conditions (kind 8) of a Tcl-procedure
 *	method, supplied by cls (NULL: a per-object method), then the
 *	invariants; nothing unless the kind is switched on.
 *
 *----------------------------------------------------------------------
 */

int
IvraCheckMethodConditions(Tcl_Interp *interp, IvraObject *obj,
	IvraClass *cls, const char *methodName, int kind)
{
    if (Unchecked(obj, methodName) || !(obj->extras->checkFlags & kind)) {
	return TCL_OK;
    }
    /*
     * The method's entry is the top one. Its conditions may delete the
     * method, and with it the procedure the dispatcher is about to run:
     * the command is held meanwhile to tell.
     */
    Command *method = reinterpret_cast<Command *>(
	    IvraTopCallStackEntry(interp)->cmdToken);
    if (method != nullptr) {
	IvraHoldCommand(method);
    }
    int code = TCL_OK;
    IvraProcAssertion *pa = FindMethodConditions(
	    cls ? ClassStore(cls) : ObjectStore(obj), methodName);
    if (pa != nullptr) {
	IvraObjRef snapshot(Tcl_NewObj());
	AppendConditions(snapshot.get(), kind == IVRA_CHECK_PRE ? pa->pre
		: pa->post);
	code = CheckConditionList(interp, obj, snapshot.get(), methodName);
    }
    if (code == TCL_OK) {
	code = IvraCheckInvariants(interp, obj, methodName);
    }
    if (method != nullptr) {
	if (code == TCL_OK && kind == IVRA_CHECK_PRE
		&& (method->flags & CMD_IS_DELETED)) {
	    code = IvraVarErrMsg(interp, IvraObjName(obj),
		    ": unable to dispatch method '", methodName, "'",
		    static_cast<char *>(nullptr));
	}
	IvraReleaseCommand(method);
    }
    return code;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraInvarMethod --
 *
 *	invar <invariantList>: replaces the object's invariants.
 *
 *----------------------------------------------------------------------
 */

int
IvraInvarMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraObject *obj = IvraMethodObject(interp, cd, objc, objv, 2, 2,
	    "invar <invariantList>");
    if (obj == nullptr) {
	return TCL_ERROR;
    }
    IvraRequireObjectOpt(obj);
    ReplaceInvariants(&obj->extras->assertionStore, objv[1]);
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraInstinvarMethod --
 *
 *	instinvar <invariantList>: replaces the invariants of the class's
 *	instances.
 *
 *----------------------------------------------------------------------
 */

int
IvraInstinvarMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraClass *cl = IvraMethodClass(interp, cd, objc, objv, 2, 2,
	    "instinvar <invariantList>");
    if (cl == nullptr) {
	return TCL_ERROR;
    }
    IvraRequireClassOpt(cl);
    ReplaceInvariants(&cl->extras->assertionStore, objv[1]);
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraCheckMethod --
 *
 *	check <options>: the checks of the object become exactly those
 *	named; an empty list switches them all off.
 *
 *----------------------------------------------------------------------
 */

int
IvraCheckMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraObject *obj = IvraMethodObject(interp, cd, objc, objv, 2, 2,
	    "check (?all? ?pre? ?post? ?invar? ?instinvar?)");
    if (obj == nullptr) {
	return TCL_ERROR;
    }
    IvraRequireObjectOpt(obj);
    obj->extras->checkFlags = 0;

    int n;
    Tcl_Obj **elems;
    int isList = Tcl_ListObjGetElements(nullptr, objv[1], &n, &elems)
	    == TCL_OK;
    unsigned short bits = 0;
    for (int i = 0; isList && i < n; i++) {
	const char *word = TclGetString(elems[i]);
	for (const CheckOption &option : checkOptions) {
	    if (std::strcmp(word, option.name) == 0) {
		bits |= option.bits;
	    }
	}
    }
    if (!isList || (n > 0 && bits == 0)) {
	return IvraVarErrMsg(interp, "Unknown check option in command '",
		IvraObjName(obj), " ", TclGetString(objv[0]), " ",
		TclGetString(objv[1]),
		"', valid: all pre post invar instinvar",
		static_cast<char *>(nullptr));
    }
    obj->extras->checkFlags = bits;
    Tcl_ResetResult(interp);
    return TCL_OK;
}
