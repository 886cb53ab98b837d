/*
 * ivraInfo.cpp --
 *
 *	Introspection: the compiled "info" methods of ::ivra::Object and
 *	::ivra::Class. They read the records and Tcl's tables without
 *	changing them; the only writes are the variable that "default" and
 *	"instdefault" set in the caller's scope and the cached orders that a
 *	reader brings up to date, as dispatch would.
 *
 *	The class method answers the class options and hands every other
 *	option, unchanged, to the object method, so a class also answers
 *	everything an object does (about itself as an object).
 */

#include "ivraInt.h"

#include <cstring>

namespace {

/*
 * An info call after the argument scan. The words run from "info" on:
 * objv[1] is the option, n words follow it, the first m of them are
 * modifiers, and arg is the word after the modifiers (or NULL).
 */
struct InfoCall {
    IvraObject *obj;
    int objc;
    Tcl_Obj *const *objv;
    int n;
    int m;
    Tcl_Obj *arg;

    const char *Pattern() const {
	return arg ? TclGetString(arg) : nullptr;
    }
    Tcl_Obj *FirstWord() const { return objv[2]; }
    bool HasModifier(const char *mod) const {
	for (int i = 0; i < m; i++) {
	    if (std::strcmp(TclGetString(objv[2 + i]), mod) == 0) {
		return true;
	    }
	}
	return false;
    }
};

inline bool
IsDashWord(Tcl_Obj *word)
{
    return TclGetString(word)[0] == '-';
}

/*
 *----------------------------------------------------------------------
 *
 * ScanInfoCall --
 *
 *	Counts the modifiers: none unless the word after the option begins
 *	with "-"; then every such word up to and including the first that
 *	begins with "--" counts, other words being passed over.
 *
 *----------------------------------------------------------------------
 */

void
ScanInfoCall(IvraObject *obj, int objc, Tcl_Obj *const objv[], InfoCall *c)
{
    c->obj = obj;
    c->objc = objc;
    c->objv = objv;
    c->n = objc - 2;
    c->m = 0;
    c->arg = nullptr;
    if (c->n == 0) {
	return;
    }
    if (IsDashWord(objv[2])) {
	for (int i = 2; i < objc; i++) {
	    const char *w = TclGetString(objv[i]);
	    if (w[0] == '-') {
		c->m++;
		if (w[1] == '-') {
		    break;
		}
	    }
	}
    }
    if (2 + c->m < objc) {
	c->arg = objv[2 + c->m];
    }
}

/* The word counts an option accepts. */
enum Arity : unsigned char {
    ANY_WORDS,		/* further words are not checked */
    NO_WORDS,		/* n = 0 */
    ONE_NAME,		/* n = 1, m = 0 */
    THREE_NAMES,	/* n = 3, m = 0 */
    OPTIONAL_NAME,	/* n <= 1, m = 0 */
    MODIFIERS		/* n - m <= 1 */
};

bool
ArityHolds(Arity arity, const InfoCall &c)
{
    switch (arity) {
    case ANY_WORDS:	return true;
    case NO_WORDS:	return c.n == 0;
    case ONE_NAME:	return c.n == 1 && c.m == 0;
    case THREE_NAMES:	return c.n == 3 && c.m == 0;
    case OPTIONAL_NAME:	return c.n <= 1 && c.m == 0;
    case MODIFIERS:	return c.n - c.m <= 1;
    }
    return false;
}

typedef int (InfoProc)(Tcl_Interp *interp, const InfoCall &c);

struct InfoOption {
    const char *name;
    const char *usage;
    Arity arity;
    InfoProc *proc;
};

/*
 *----------------------------------------------------------------------
 *
 * RunOption --
 *
 *	Finds the option in the table (exact, case-sensitive), checks its
 *	word count and runs it. Returns -1 when the table has no such
 *	option.
 *
 *----------------------------------------------------------------------
 */

int
RunOption(Tcl_Interp *interp, const InfoOption *table, size_t count,
	const InfoCall &c)
{
    const char *opt = TclGetString(c.objv[1]);
    for (size_t i = 0; i < count; i++) {
	const InfoOption &o = table[i];
	if (o.name[0] != opt[0] || std::strcmp(o.name, opt) != 0) {
	    continue;
	}
	if (!ArityHolds(o.arity, c)) {
	    return IvraObjErrArgCnt(interp, c.obj->nameObj, o.usage);
	}
	return o.proc(interp, c);
    }
    return -1;
}

inline IvraClass *
CallClass(const InfoCall &c)
{
    return reinterpret_cast<IvraClass *>(c.obj);
}

inline bool
Matches(const char *name, const char *pattern)
{
    return pattern == nullptr || Tcl_StringMatch(name, pattern);
}

/*
 *----------------------------------------------------------------------
 *
 * IsExactName --
 *
 *	A pattern without "*" and "[" names one entry exactly.
 *
 *----------------------------------------------------------------------
 */

inline bool
IsExactName(const char *pattern)
{
    return pattern != nullptr && std::strpbrk(pattern, "*[") == nullptr;
}

inline void
AppendString(Tcl_Obj *list, const char *text)
{
    Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(text, -1));
}

inline Tcl_HashTable *
CommandTable(Tcl_Namespace *ns)
{
    return &reinterpret_cast<Namespace *>(ns)->cmdTable;
}

inline bool
IsTclProc(Tcl_Interp *interp, Command *cmdPtr)
{
    return cmdPtr->objProc == IvraState(interp)->procObjInterpProc;
}

/*
 *----------------------------------------------------------------------
 *
 * AppendCommandNames --
 *
 *	Appends the names of the namespace's commands that match, keeping
 *	Tcl procedures if procs and all other commands if cmds.
 *
 *----------------------------------------------------------------------
 */

void
AppendCommandNames(Tcl_Interp *interp, Tcl_Obj *list, Tcl_Namespace *ns,
	const char *pattern, bool procs, bool cmds)
{
    if (pattern != nullptr && std::strpbrk(pattern, "*?[\\") == nullptr) {
	/* Only the command of that very name can match: look it up. */
	Tcl_HashEntry *h = Tcl_FindHashEntry(CommandTable(ns), pattern);
	if (h != nullptr && (IsTclProc(interp,
		static_cast<Command *>(Tcl_GetHashValue(h))) ? procs : cmds)) {
	    AppendString(list, pattern);
	}
	return;
    }
    Tcl_HashSearch search;
    for (Tcl_HashEntry *h = Tcl_FirstHashEntry(CommandTable(ns), &search);
	    h != nullptr; h = Tcl_NextHashEntry(&search)) {
	Command *cmdPtr = static_cast<Command *>(Tcl_GetHashValue(h));
	const char *name = static_cast<const char *>(
		Tcl_GetHashKey(CommandTable(ns), h));
	if ((IsTclProc(interp, cmdPtr) ? procs : cmds)
		&& Matches(name, pattern)) {
	    AppendString(list, name);
	}
    }
}

/*
 *----------------------------------------------------------------------
 *
 * CommandsOf --
 *
 *	commands ?pat? of an object or method namespace: an exact name
 *	answers itself or "".
 *
 *----------------------------------------------------------------------
 */

int
CommandsOf(Tcl_Interp *interp, Tcl_Namespace *ns, const InfoCall &c)
{
    if (ns == nullptr) {
	return TCL_OK;
    }
    const char *pattern = c.Pattern();
    if (IsExactName(pattern)) {
	if (Tcl_FindHashEntry(CommandTable(ns), pattern) != nullptr) {
	    Tcl_SetObjResult(interp, c.arg);
	}
	return TCL_OK;
    }
    Tcl_Obj *list = Tcl_NewObj();
    AppendCommandNames(interp, list, ns, pattern, true, true);
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

int
ProcsOf(Tcl_Interp *interp, Tcl_Namespace *ns, const InfoCall &c)
{
    if (ns == nullptr) {
	return TCL_OK;
    }
    Tcl_Obj *list = Tcl_NewObj();
    AppendCommandNames(interp, list, ns, c.Pattern(), true, false);
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * FindProc --
 *
 *	The Tcl procedure of that name in the namespace's own command table,
 *	or NULL.
 *
 *----------------------------------------------------------------------
 */

Proc *
FindProc(Tcl_Interp *interp, Tcl_Namespace *ns, const char *name)
{
    Tcl_HashEntry *h = Tcl_FindHashEntry(CommandTable(ns), name);
    if (h == nullptr) {
	return nullptr;
    }
    Command *cmdPtr = static_cast<Command *>(Tcl_GetHashValue(h));
    return IsTclProc(interp, cmdPtr)
	    ? static_cast<Proc *>(cmdPtr->objClientData) : nullptr;
}

int
ArgsOf(Tcl_Interp *interp, Tcl_Namespace *ns, const InfoCall &c)
{
    if (ns == nullptr) {
	return TCL_OK;
    }
    Proc *procPtr = FindProc(interp, ns, c.Pattern());
    if (procPtr == nullptr) {
	return IvraErrBadVal(interp, "a tcl method name", c.Pattern());
    }
    Tcl_Obj *list = Tcl_NewObj();
    for (CompiledLocal *l = procPtr->firstLocalPtr; l != nullptr;
	    l = l->nextPtr) {
	if (TclIsVarArgument(l)) {
	    AppendString(list, l->name);
	}
    }
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * BodyOf --
 *
 *	The body as written: a leading namespace-switch line is left out. A
 *	fresh value, so that the caller never shares the compiled body.
 *
 *----------------------------------------------------------------------
 */

int
BodyOf(Tcl_Interp *interp, Tcl_Namespace *ns, const InfoCall &c)
{
    if (ns == nullptr) {
	return TCL_OK;
    }
    Proc *procPtr = FindProc(interp, ns, c.Pattern());
    if (procPtr == nullptr) {
	return IvraErrBadVal(interp, "a tcl method name", c.Pattern());
    }
    int len;
    const char *body = Tcl_GetStringFromObj(procPtr->bodyPtr, &len);
    int skip = IvraSwitchLineLength(body, len);
    Tcl_SetObjResult(interp, Tcl_NewStringObj(body + skip, len - skip));
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * DefaultOf --
 *
 *	default <proc> <arg> <var>: stores the argument's default (or "")
 *	in the caller's variable and answers whether there is one. Called
 *	through a filter, the caller is the one that called the filter.
 *
 *----------------------------------------------------------------------
 */

int
DefaultOf(Tcl_Interp *interp, Tcl_Namespace *ns, const InfoCall &c)
{
    if (ns == nullptr) {
	return TCL_OK;
    }
    const char *procName = TclGetString(c.objv[2]);
    const char *argName = TclGetString(c.objv[3]);
    Tcl_Obj *varName = c.objv[4];
    Proc *procPtr = FindProc(interp, ns, procName);
    CompiledLocal *l = procPtr ? procPtr->firstLocalPtr : nullptr;
    for (; l != nullptr; l = l->nextPtr) {
	if (TclIsVarArgument(l) && std::strcmp(l->name, argName) == 0) {
	    break;
	}
    }
    if (l == nullptr) {
	Tcl_ResetResult(interp);
	Tcl_AppendResult(interp, "procedure '", procName,
		"' doesn't exist or doesn't have an argument '", argName, "'",
		static_cast<char *>(nullptr));
	return TCL_ERROR;
    }
    Tcl_Obj *value = l->defValuePtr ? l->defValuePtr
	    : IvraGlobalName(interp, IVRA_EMPTY);
    Tcl_Obj *stored = Tcl_ObjSetVar2(interp, varName, nullptr, value, 0);
    if (stored == nullptr) {
	Tcl_ResetResult(interp);
	Tcl_AppendResult(interp, "couldn't store default value in variable '",
		TclGetString(varName), "'", static_cast<char *>(nullptr));
	return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(l->defValuePtr != nullptr));
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * AppendChildren --
 *
 *	Appends the full names of the objects (classes only, if asked)
 *	whose commands in the namespace match.
 *
 *----------------------------------------------------------------------
 */

void
AppendChildren(Tcl_Obj *list, Tcl_Namespace *ns, const char *pattern,
	bool classesOnly)
{
    Tcl_HashSearch search;
    for (Tcl_HashEntry *h = Tcl_FirstHashEntry(CommandTable(ns), &search);
	    h != nullptr; h = Tcl_NextHashEntry(&search)) {
	const char *name = static_cast<const char *>(
		Tcl_GetHashKey(CommandTable(ns), h));
	if (!Matches(name, pattern)) {
	    continue;
	}
	IvraObject *child = IvraObjectOfCommand(
		static_cast<Tcl_Command>(Tcl_GetHashValue(h)),
		IVRA_CMD_IMPORTS | IVRA_CMD_LIVE);
	if (child != nullptr && (!classesOnly || (child->flags & OBJ_IS_CLASS))) {
	    Tcl_ListObjAppendElement(nullptr, list, child->nameObj);
	}
    }
}

void
SetConditions(Tcl_Interp *interp, IvraAssertionStore *store,
	const char *procName, bool post)
{
    IvraTclObjList *conditions = nullptr;
    if (store != nullptr) {
	if (procName == nullptr) {
	    conditions = store->invariants;
	} else {
	    Tcl_HashEntry *h = Tcl_FindHashEntry(&store->procs, procName);
	    if (h != nullptr) {
		IvraProcAssertion *pa =
			static_cast<IvraProcAssertion *>(Tcl_GetHashValue(h));
		conditions = post ? pa->post : pa->pre;
	    }
	}
    }
    Tcl_SetObjResult(interp, IvraConditionText(conditions));
}

/*
 *----------------------------------------------------------------------
 *
 * AppendFilters --
 *
 *	Filter registrations by command name; with guards, a guarded one
 *	as the pair {name guard}.
 *
 *----------------------------------------------------------------------
 */

void
AppendFilters(Tcl_Interp *interp, Tcl_Obj *list, IvraCmdList *regs,
	const char *pattern, bool guards)
{
    for (; regs != nullptr; regs = regs->next) {
	const char *name = Tcl_GetCommandName(interp, regs->cmdPtr);
	if (!Matches(name, pattern)) {
	    continue;
	}
	IvraTclObjList *g = static_cast<IvraTclObjList *>(regs->clientData);
	if (guards && g != nullptr) {
	    Tcl_Obj *pair[2] = {Tcl_NewStringObj(name, -1), g->content};
	    Tcl_ListObjAppendElement(nullptr, list, Tcl_NewListObj(2, pair));
	} else {
	    AppendString(list, name);
	}
    }
}

int
FilterGuardOf(Tcl_Interp *interp, IvraCmdList *regs, Tcl_Obj *filter)
{
    const char *wanted = TclGetString(filter);
    for (; regs != nullptr; regs = regs->next) {
	if (std::strcmp(Tcl_GetCommandName(interp, regs->cmdPtr), wanted) == 0) {
	    IvraTclObjList *g = static_cast<IvraTclObjList *>(regs->clientData);
	    Tcl_ResetResult(interp);
	    if (g != nullptr) {
		Tcl_SetObjResult(interp, g->content);
	    }
	    return TCL_OK;
	}
    }
    return IvraVarErrMsg(interp, "info (inst)filterguard: can't find filter ",
	    wanted, static_cast<char *>(nullptr));
}

/*
 *----------------------------------------------------------------------
 *
 * AppendClassNames --
 *
 *	The full names of the live classes that the list's commands are,
 *	matching the pattern.
 *
 *----------------------------------------------------------------------
 */

void
AppendClassNames(Tcl_Obj *list, IvraCmdList *cmds, const char *pattern)
{
    for (; cmds != nullptr; cmds = cmds->next) {
	IvraClass *cl = IvraClassOfCommand(cmds->cmdPtr);
	if (cl != nullptr && Matches(IvraObjName(&cl->object), pattern)) {
	    Tcl_ListObjAppendElement(nullptr, list, cl->object.nameObj);
	}
    }
}

/*
 *----------------------------------------------------------------------
 *
 * ParentOf --
 *
 *	The full name of the namespace that holds an object's command.
 *
 *----------------------------------------------------------------------
 */

int
ParentOf(Tcl_Interp *interp, IvraObject *obj)
{
    Command *cmdPtr = reinterpret_cast<Command *>(obj->cmdToken);
    if (cmdPtr != nullptr && cmdPtr->nsPtr != nullptr) {
	Tcl_SetObjResult(interp, Tcl_NewStringObj(cmdPtr->nsPtr->fullName, -1));
    }
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * The object options.
 *
 *----------------------------------------------------------------------
 */

int
ObjArgs(Tcl_Interp *interp, const InfoCall &c)
{
    return ArgsOf(interp, c.obj->objNamespace, c);
}

int
ObjBody(Tcl_Interp *interp, const InfoCall &c)
{
    return BodyOf(interp, c.obj->objNamespace, c);
}

int
ObjDefault(Tcl_Interp *interp, const InfoCall &c)
{
    return DefaultOf(interp, c.obj->objNamespace, c);
}

int
ObjCommands(Tcl_Interp *interp, const InfoCall &c)
{
    return CommandsOf(interp, c.obj->objNamespace, c);
}

int
ObjProcs(Tcl_Interp *interp, const InfoCall &c)
{
    return ProcsOf(interp, c.obj->objNamespace, c);
}

/*
 *----------------------------------------------------------------------
 *
 * ObjCheck --
 *
 *	The switched-on checks, in the order the check method takes them.
 *
 *----------------------------------------------------------------------
 */

int
ObjCheck(Tcl_Interp *interp, const InfoCall &c)
{
    static constexpr struct { unsigned short bit; const char *name; }
	    checks[] = {{IVRA_CHECK_INVAR, "invar"},
		{IVRA_CHECK_INSTINVAR, "instinvar"}, {IVRA_CHECK_PRE, "pre"},
		{IVRA_CHECK_POST, "post"}};
    Tcl_Obj *list = Tcl_NewObj();
    if (c.obj->extras != nullptr) {
	for (const auto &check : checks) {
	    if (c.obj->extras->checkFlags & check.bit) {
		AppendString(list, check.name);
	    }
	}
    }
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * ObjChildren --
 *
 *	The objects whose commands live in the object's namespace. An exact
 *	name counts only if it resolves to a command of that namespace, so
 *	that a global object of the same name is not taken for a child.
 *
 *----------------------------------------------------------------------
 */

int
ObjChildren(Tcl_Interp *interp, const InfoCall &c)
{
    Tcl_Namespace *ns = c.obj->objNamespace;
    if (ns == nullptr) {
	return TCL_OK;
    }
    const char *pattern = c.Pattern();
    if (IsExactName(pattern)) {
	Tcl_Command cmd = Tcl_FindCommand(interp, pattern, ns,
		TCL_NAMESPACE_ONLY);
	IvraObject *child = (cmd != nullptr
		&& reinterpret_cast<Command *>(cmd)->nsPtr
			== reinterpret_cast<Namespace *>(ns))
		? IvraObjectOfCommand(cmd, IVRA_CMD_IMPORTS | IVRA_CMD_LIVE)
		: nullptr;
	if (child != nullptr) {
	    Tcl_SetObjResult(interp, child->nameObj);
	}
	return TCL_OK;
    }
    Tcl_Obj *list = Tcl_NewObj();
    AppendChildren(list, ns, pattern, false);
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * ObjClass --
 *
 *	The class, or with a name whether the object is of that class: the
 *	superclass test of the object's class.
 *
 *----------------------------------------------------------------------
 */

int
ObjClass(Tcl_Interp *interp, const InfoCall &c)
{
    IvraClass *cl = c.obj->objClass;
    if (c.arg == nullptr) {
	if (cl != nullptr) {
	    Tcl_SetObjResult(interp, cl->object.nameObj);
	}
	return TCL_OK;
    }
    if (cl == nullptr) {
	return IvraErrBadVal(interp, "a class", TclGetString(c.arg));
    }
    IvraObjRef superclass(Tcl_NewStringObj("superclass", -1));
    Tcl_Obj *words[3] = {c.objv[0], superclass.get(), c.arg};
    return IvraClassInfoMethod(cl, interp, 3, words);
}

int
ObjFilter(Tcl_Interp *interp, const InfoCall &c)
{
    bool guards = false, order = false;
    if (c.m > 0) {
	guards = c.HasModifier("-guards");
	order = c.HasModifier("-order");
	if (!guards && !order) {
	    return IvraVarErrMsg(interp, "info filter: unknown modifier ",
		    TclGetString(c.FirstWord()), static_cast<char *>(nullptr));
	}
	if (guards && order) {
	    return IvraVarErrMsg(interp,
		    "info filter: cannot use -guards and -order together",
		    TclGetString(c.FirstWord()), static_cast<char *>(nullptr));
	}
    }
    const char *pattern = c.Pattern();
    IvraObjRef list(Tcl_NewObj());
    if (order) {
	if (!(c.obj->flags & OBJ_FILTERS_COMPUTED)) {
	    IvraUpdateFilterOrder(interp, c.obj);
	}
	for (IvraCmdList *f = c.obj->filterList; f != nullptr; f = f->next) {
	    if (!Matches(Tcl_GetCommandName(interp, f->cmdPtr), pattern)) {
		continue;
	    }
	    IvraDescribeMethod(interp, f->cmdPtr);
	    Tcl_ListObjAppendElement(nullptr, list.get(),
		    Tcl_GetObjResult(interp));
	}
    } else if (c.obj->extras != nullptr) {
	AppendFilters(interp, list.get(), c.obj->extras->objFilters, pattern,
		guards);
    }
    Tcl_SetObjResult(interp, list.get());
    return TCL_OK;
}

int
ObjFilterguard(Tcl_Interp *interp, const InfoCall &c)
{
    if (c.obj->extras == nullptr) {
	return TCL_OK;
    }
    return FilterGuardOf(interp, c.obj->extras->objFilters, c.arg);
}

int
ObjHasNamespace(Tcl_Interp *interp, const InfoCall &c)
{
    Tcl_SetObjResult(interp, IvraGlobalName(interp,
	    c.obj->objNamespace ? IVRA_ONE : IVRA_ZERO));
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * ObjInfo --
 *
 *	The options worth listing; a class lists its class options too.
 *
 *----------------------------------------------------------------------
 */

int
ObjInfo(Tcl_Interp *interp, const InfoCall &c)
{
    static constexpr const char *objectNames[] = {
	"vars", "body", "default", "args", "procs", "commands", "class",
	"children", "filter", "filterguard", "info", "invar", "mixin",
	"parent", "pre", "post"
    };
    static constexpr const char *classNames[] = {
	"superclass", "subclass", "heritage", "instances", "instcommands",
	"instprocs", "instdefault", "instbody", "instmixin", "classchildren",
	"classparent", "instfilter", "instfilterguard", "instinvar",
	"instpre", "instpost", "parameter"
    };
    Tcl_Obj *list = Tcl_NewObj();
    for (const char *name : objectNames) {
	AppendString(list, name);
    }
    if (IvraIsClass(interp, c.obj) != nullptr) {
	for (const char *name : classNames) {
	    AppendString(list, name);
	}
    }
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

IvraAssertionStore *
ObjectStore(IvraObject *obj)
{
    return obj->extras ? obj->extras->assertionStore : nullptr;
}

int
ObjInvar(Tcl_Interp *interp, const InfoCall &c)
{
    SetConditions(interp, ObjectStore(c.obj), nullptr, false);
    return TCL_OK;
}

int
ObjPre(Tcl_Interp *interp, const InfoCall &c)
{
    SetConditions(interp, ObjectStore(c.obj), c.Pattern(), false);
    return TCL_OK;
}

int
ObjPost(Tcl_Interp *interp, const InfoCall &c)
{
    SetConditions(interp, ObjectStore(c.obj), c.Pattern(), true);
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * ObjMethods --
 *
 *	Everything callable, level by level as dispatch searches: the
 *	object's own methods, its mixin classes', its classes'. A name
 *	defined at several levels is listed once per level.
 *
 *----------------------------------------------------------------------
 */

int
ObjMethods(Tcl_Interp *interp, const InfoCall &c)
{
    bool procs = !c.HasModifier("-noprocs");
    bool cmds = !c.HasModifier("-nocmds");
    const char *pattern = c.Pattern();
    IvraObject *obj = c.obj;
    Tcl_Obj *list = Tcl_NewObj();

    if (obj->objNamespace != nullptr) {
	AppendCommandNames(interp, list, obj->objNamespace, pattern, procs,
		cmds);
    }
    if (!c.HasModifier("-nomixins")) {
	IvraUpdateMixinOrder(interp, obj);
	for (IvraCmdList *mx = obj->mixinList; mx != nullptr; mx = mx->next) {
	    IvraClass *cl = IvraClassOfCommand(mx->cmdPtr);
	    if (cl != nullptr) {
		AppendCommandNames(interp, list, cl->classNamespace, pattern,
			procs, cmds);
	    }
	}
    }
    if (obj->objClass != nullptr) {
	for (IvraClasses *o = IvraComputePrecedence(obj->objClass);
		o != nullptr; o = o->next) {
	    AppendCommandNames(interp, list, o->cls->classNamespace, pattern,
		    procs, cmds);
	}
    }
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

int
ObjMixin(Tcl_Interp *interp, const InfoCall &c)
{
    IvraCmdList *mixins = nullptr;
    if (c.m > 0) {
	if (!c.HasModifier("-order")) {
	    return IvraVarErrMsg(interp, "info mixin: unknown modifier ",
		    TclGetString(c.FirstWord()), static_cast<char *>(nullptr));
	}
	IvraUpdateMixinOrder(interp, c.obj);
	mixins = c.obj->mixinList;
    } else if (c.obj->extras != nullptr) {
	mixins = c.obj->extras->objMixins;
    }
    Tcl_Obj *list = Tcl_NewObj();
    AppendClassNames(list, mixins, c.Pattern());
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

int
ObjParent(Tcl_Interp *interp, const InfoCall &c)
{
    return ParentOf(interp, c.obj);
}

/*
 *----------------------------------------------------------------------
 *
 * ObjVars --
 *
 *	The variables of the object that exist: a variable that is only
 *	created (by upvar or a trace) but has no value does not count.
 *
 *----------------------------------------------------------------------
 */

int
ObjVars(Tcl_Interp *interp, const InfoCall &c)
{
    IvraObject *obj = c.obj;
    TclVarHashTable *table = obj->objNamespace
	    ? &reinterpret_cast<Namespace *>(obj->objNamespace)->varTable
	    : obj->privateVarTable;
    if (table == nullptr) {
	return TCL_OK;
    }
    const char *pattern = c.Pattern();
    bool exact = IsExactName(pattern);
    Tcl_Obj *list = Tcl_NewObj();
    Tcl_HashSearch search;
    Tcl_HashEntry *h = exact
	    ? Tcl_FindHashEntry(&table->table,
		    reinterpret_cast<const char *>(c.arg))
	    : Tcl_FirstHashEntry(&table->table, &search);
    for (; h != nullptr; h = exact ? nullptr : Tcl_NextHashEntry(&search)) {
	Tcl_Obj *nameObj = h->key.objPtr;
	if (!exact && !Matches(TclGetString(nameObj), pattern)) {
	    continue;
	}
	Var *varPtr = reinterpret_cast<Var *>(
		reinterpret_cast<char *>(h) - offsetof(VarInHash, entry));
	while (TclIsVarLink(varPtr)) {
	    varPtr = varPtr->value.linkPtr;
	}
	if (!TclIsVarUndefined(varPtr)) {
	    Tcl_ListObjAppendElement(nullptr, list, nameObj);
	}
    }
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

constexpr InfoOption objectOptions[] = {
    {"args", "info args <proc>", ONE_NAME, ObjArgs},
    {"body", "info body <proc>", ONE_NAME, ObjBody},
    {"check", "info check", NO_WORDS, ObjCheck},
    {"children", "info children ?pat?", OPTIONAL_NAME, ObjChildren},
    {"class", "info class ?class?", OPTIONAL_NAME, ObjClass},
    {"commands", "info commands ?pat?", OPTIONAL_NAME, ObjCommands},
    {"default", "info default <proc> <arg> <var>", THREE_NAMES, ObjDefault},
    {"filter", "info filter ?-guards? ?-order? ?pat?", MODIFIERS, ObjFilter},
    {"filterguard", "info filterguard filter", ONE_NAME, ObjFilterguard},
    {"hasNamespace", nullptr, ANY_WORDS, ObjHasNamespace},
    {"info", "info info", NO_WORDS, ObjInfo},
    {"invar", "info invar", NO_WORDS, ObjInvar},
    {"methods", "info methods ?-noprocs? ?-nocmds? ?-nomixins? ?pat?",
	    MODIFIERS, ObjMethods},
    {"mixin", "info mixin ?-order? ?class?", MODIFIERS, ObjMixin},
    {"parent", "info parent", NO_WORDS, ObjParent},
    {"post", "info post <proc>", ONE_NAME, ObjPost},
    {"pre", "info pre <proc>", ONE_NAME, ObjPre},
    {"procs", "info procs ?pat?", OPTIONAL_NAME, ObjProcs},
    {"vars", "info vars ?pat?", OPTIONAL_NAME, ObjVars},
};

/*
 *----------------------------------------------------------------------
 *
 * The class options.
 *
 *----------------------------------------------------------------------
 */

int
ClsClasschildren(Tcl_Interp *interp, const InfoCall &c)
{
    Tcl_Namespace *ns = c.obj->objNamespace;
    if (ns == nullptr) {
	return TCL_OK;
    }
    Tcl_Obj *list = Tcl_NewObj();
    AppendChildren(list, ns, c.Pattern(), true);
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

int
ClsHeritage(Tcl_Interp *interp, const InfoCall &c)
{
    const char *pattern = c.Pattern();
    IvraClasses *order = IvraComputePrecedence(CallClass(c));
    Tcl_Obj *list = Tcl_NewObj();
    for (IvraClasses *o = order ? order->next : nullptr; o != nullptr;
	    o = o->next) {
	if (Matches(IvraObjName(&o->cls->object), pattern)) {
	    Tcl_ListObjAppendElement(nullptr, list, o->cls->object.nameObj);
	}
    }
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

/*
 * ClsInstances --
 *	Direct instances only; an exact name answers itself (as the object's
 *	name value) when it is one.
 */
enum { INSTANCES_ON_STACK = 32 };

int
ClsInstances(Tcl_Interp *interp, const InfoCall &c)
{
    Tcl_HashTable *table = &CallClass(c)->instanceTable;
    const char *pattern = c.Pattern();
    if (IsExactName(pattern)) {
	IvraObject *inst;
	if (IvraGetObjectFromValue(interp, c.arg, &inst) != TCL_OK) {
	    Tcl_ResetResult(interp);
	} else if (Tcl_FindHashEntry(table,
		reinterpret_cast<const char *>(inst)) != nullptr) {
	    Tcl_SetObjResult(interp, inst->nameObj);
	}
	return TCL_OK;
    }
    /* The names are gathered first and make the list in one step. */
    Tcl_Obj *onStack[INSTANCES_ON_STACK];
    Tcl_Obj **names = table->numEntries <= INSTANCES_ON_STACK ? onStack
	    : static_cast<Tcl_Obj **>(
		    ckalloc(sizeof(Tcl_Obj *) * table->numEntries));
    int n = 0;
    Tcl_HashSearch search;
    for (Tcl_HashEntry *h = Tcl_FirstHashEntry(table, &search); h != nullptr;
	    h = Tcl_NextHashEntry(&search)) {
	IvraObject *inst = reinterpret_cast<IvraObject *>(
		Tcl_GetHashKey(table, h));
	if (Matches(IvraObjName(inst), pattern)) {
	    names[n++] = inst->nameObj;
	}
    }
    Tcl_SetObjResult(interp, Tcl_NewListObj(n, names));
    if (names != onStack) {
	ckfree(names);
    }
    return TCL_OK;
}

int
ClsInstargs(Tcl_Interp *interp, const InfoCall &c)
{
    return ArgsOf(interp, CallClass(c)->classNamespace, c);
}

int
ClsInstbody(Tcl_Interp *interp, const InfoCall &c)
{
    return BodyOf(interp, CallClass(c)->classNamespace, c);
}

int
ClsInstcommands(Tcl_Interp *interp, const InfoCall &c)
{
    return CommandsOf(interp, CallClass(c)->classNamespace, c);
}

int
ClsInstdefault(Tcl_Interp *interp, const InfoCall &c)
{
    return DefaultOf(interp, CallClass(c)->classNamespace, c);
}

int
ClsInstprocs(Tcl_Interp *interp, const InfoCall &c)
{
    return ProcsOf(interp, CallClass(c)->classNamespace, c);
}

int
ClsInstfilter(Tcl_Interp *interp, const InfoCall &c)
{
    IvraClassOpt *opt = CallClass(c)->extras;
    bool guards = c.m > 0;
    if (guards && !c.HasModifier("-guards")) {
	return IvraVarErrMsg(interp, "info instfilter: unknown modifier ",
		TclGetString(c.FirstWord()), static_cast<char *>(nullptr));
    }
    Tcl_Obj *list = Tcl_NewObj();
    if (opt != nullptr) {
	AppendFilters(interp, list, opt->classFilters, c.Pattern(), guards);
    }
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

int
ClsInstfilterguard(Tcl_Interp *interp, const InfoCall &c)
{
    IvraClassOpt *opt = CallClass(c)->extras;
    if (opt == nullptr) {
	return TCL_OK;
    }
    return FilterGuardOf(interp, opt->classFilters, c.arg);
}

IvraAssertionStore *
ClassStore(const InfoCall &c)
{
    IvraClassOpt *opt = CallClass(c)->extras;
    return opt ? opt->assertionStore : nullptr;
}

int
ClsInstinvar(Tcl_Interp *interp, const InfoCall &c)
{
    SetConditions(interp, ClassStore(c), nullptr, false);
    return TCL_OK;
}

int
ClsInstpre(Tcl_Interp *interp, const InfoCall &c)
{
    SetConditions(interp, ClassStore(c), c.Pattern(), false);
    return TCL_OK;
}

int
ClsInstpost(Tcl_Interp *interp, const InfoCall &c)
{
    SetConditions(interp, ClassStore(c), c.Pattern(), true);
    return TCL_OK;
}

int
ClsInstmixin(Tcl_Interp *interp, const InfoCall &c)
{
    IvraClassOpt *opt = CallClass(c)->extras;
    Tcl_Obj *list = Tcl_NewObj();
    if (opt != nullptr) {
	AppendClassNames(list, opt->classMixins, c.Pattern());
    }
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

int
ClsParameter(Tcl_Interp *interp, const InfoCall &c)
{
    Tcl_Obj *spec = CallClass(c)->parameterList;
    Tcl_SetObjResult(interp, spec ? spec : IvraGlobalName(interp, IVRA_EMPTY));
    return TCL_OK;
}

int
ClsParameterclass(Tcl_Interp *interp, const InfoCall &c)
{
    IvraClassOpt *opt = CallClass(c)->extras;
    Tcl_SetObjResult(interp, (opt && opt->parameterClass)
	    ? opt->parameterClass : IvraGlobalName(interp, IVRA_PARAM_CL));
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * ClassTest --
 *
 *	The class a membership test names; an error if it names none.
 *
 *----------------------------------------------------------------------
 */

int
ClassTest(Tcl_Interp *interp, const InfoCall &c, IvraClass **clPtr)
{
    if (IvraGetClassFromValue(interp, c.arg, clPtr) != TCL_OK) {
	return IvraErrBadVal(interp, "a class", TclGetString(c.arg));
    }
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * ClsSuperclass --
 *
 *	The direct superclasses in declaration order (the list is kept
 *	newest first), or whether a class is the class or an ancestor.
 *
 *----------------------------------------------------------------------
 */

int
ClsSuperclass(Tcl_Interp *interp, const InfoCall &c)
{
    IvraClass *cl = CallClass(c);
    if (c.arg == nullptr) {
	Tcl_Obj *list = Tcl_NewObj();
	for (IvraClasses *s = cl->superClasses; s != nullptr; s = s->next) {
	    Tcl_ListObjReplace(nullptr, list, 0, 0, 1, &s->cls->object.nameObj);
	}
	Tcl_SetObjResult(interp, list);
	return TCL_OK;
    }
    IvraClass *other;
    if (ClassTest(interp, c, &other) != TCL_OK) {
	return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(
	    IvraClassesContain(IvraComputePrecedence(cl), other)));
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * ClsSubclass --
 *
 *	The direct subclasses (newest first), or whether a class is the
 *	class or one of its transitive subclasses.
 *
 *----------------------------------------------------------------------
 */

int
ClsSubclass(Tcl_Interp *interp, const InfoCall &c)
{
    IvraClass *cl = CallClass(c);
    if (c.arg == nullptr) {
	Tcl_Obj *list = Tcl_NewObj();
	for (IvraClasses *s = cl->subClasses; s != nullptr; s = s->next) {
	    Tcl_ListObjAppendElement(nullptr, list, s->cls->object.nameObj);
	}
	Tcl_SetObjResult(interp, list);
	return TCL_OK;
    }
    IvraClass *other;
    if (ClassTest(interp, c, &other) != TCL_OK) {
	return TCL_ERROR;
    }
    IvraClasses *deps = IvraDependentsOf(cl);
    bool found = IvraClassesContain(deps, other);
    IvraRemoveClasses(deps);
    Tcl_SetObjResult(interp, Tcl_NewIntObj(found));
    return TCL_OK;
}

int
ClsClassparent(Tcl_Interp *interp, const InfoCall &c)
{
    return ParentOf(interp, c.obj);
}

constexpr InfoOption classOptions[] = {
    {"classchildren", "info classchildren ?pat?", OPTIONAL_NAME,
	    ClsClasschildren},
    {"classparent", "info classparent", NO_WORDS, ClsClassparent},
    {"heritage", "info heritage ?pat?", OPTIONAL_NAME, ClsHeritage},
    {"instances", "info instances ?pat?", OPTIONAL_NAME, ClsInstances},
    {"instargs", "info instargs <instproc>", ONE_NAME, ClsInstargs},
    {"instbody", "info instbody <instproc>", ONE_NAME, ClsInstbody},
    {"instcommands", "info instcommands ?pat?", OPTIONAL_NAME,
	    ClsInstcommands},
    {"instdefault", "info instdefault <instproc> <arg> <var>", THREE_NAMES,
	    ClsInstdefault},
    {"instfilter", "info instfilter ?-guards? ?pat?", MODIFIERS,
	    ClsInstfilter},
    {"instfilterguard", "info instfilterguard filter", ONE_NAME,
	    ClsInstfilterguard},
    {"instinvar", "info instinvar", NO_WORDS, ClsInstinvar},
    {"instmixin", "info instmixin ?class?", OPTIONAL_NAME, ClsInstmixin},
    {"instpost", "info instpost <proc>", ONE_NAME, ClsInstpost},
    {"instpre", "info instpre <proc>", ONE_NAME, ClsInstpre},
    {"instprocs", "info instprocs ?pat?", OPTIONAL_NAME, ClsInstprocs},
    {"parameter", nullptr, ANY_WORDS, ClsParameter},
    {"parameterclass", nullptr, ANY_WORDS, ClsParameterclass},
    {"subclass", "info subclass ?class?", OPTIONAL_NAME, ClsSubclass},
    {"superclass", "info superclass ?class?", OPTIONAL_NAME, ClsSuperclass},
};

} // namespace

/*
 *----------------------------------------------------------------------
 *
 * IvraSwitchLineLength --
 *
 *	The length of the namespace-switch line a procedure body begins
 *	with, or 0: bodies are shown as written, without it.
 *
 *----------------------------------------------------------------------
 */

int
IvraSwitchLineLength(const char *body, int len)
{
    static constexpr const char switchLine[] = "::ivra::initProcNS\n";
    constexpr int switchLen = sizeof(switchLine) - 1;
    return (len >= switchLen && std::memcmp(body, switchLine, switchLen) == 0)
	    ? switchLen : 0;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraObjInfoMethod --
 *
 *	obj info <option> ?modifiers? ?arguments?
 *
 *----------------------------------------------------------------------
 */

int
IvraObjInfoMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraObject *obj = IvraMethodObject(interp, cd, objc, objv, 2, -1,
	    "info <opt> ?args?");
    if (obj == nullptr) {
	return TCL_ERROR;
    }
    InfoCall c;
    ScanInfoCall(obj, objc, objv, &c);
    int code = RunOption(interp, objectOptions,
	    sizeof(objectOptions) / sizeof(objectOptions[0]), c);
    if (code == -1) {
	return IvraErrBadVal(interp,
		"an info option (use 'info info' to list all info options)",
		TclGetString(objv[1]));
    }
    return code;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraClassInfoMethod --
 *
 *	cls info <option> ?modifiers? ?arguments?: the class options here,
 *	all others as the object's.
 *
 *----------------------------------------------------------------------
 */

int
IvraClassInfoMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraClass *cl = IvraMethodClass(interp, cd, objc, objv, 2, -1,
	    "info <opt> ?args?");
    if (cl == nullptr) {
	return TCL_ERROR;
    }
    InfoCall c;
    ScanInfoCall(&cl->object, objc, objv, &c);
    int code = RunOption(interp, classOptions,
	    sizeof(classOptions) / sizeof(classOptions[0]), c);
    if (code == -1) {
	return IvraObjInfoMethod(cd, interp, objc, objv);
    }
    return code;
}
