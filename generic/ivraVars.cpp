/*
 * ivraVars.cpp --
 *
 *	Instance variables live in Tcl's own variable machinery: in the
 *	object's namespace when it has one, else in a private table of the
 *	record. Every access installs the object's variable context as the
 *	interpreter's current variable frame, lets Tcl do the work and puts the
 *	caller's frame back. A namespace-less object's context is a procedure
 *	frame on ::ivra::fakeNS whose local table is the private table, which
 *	the record adopts the first time Tcl creates it.
 */

#include "ivraInt.h"

#include <cstring>
#include <string>

/*
 *----------------------------------------------------------------------
 *
 * FillObjectFrame --
 *
 *	The variable context of an object, as a frame record.
 *
 *----------------------------------------------------------------------
 */

static void
FillObjectFrame(IvraRuntimeState *rs, IvraObject *obj, CallFrame *f)
{
    std::memset(f, 0, sizeof(CallFrame));
    f->level = 1;
    if (obj->objNamespace != nullptr) {
	f->nsPtr = reinterpret_cast<Namespace *>(obj->objNamespace);
    } else {
	f->nsPtr = reinterpret_cast<Namespace *>(rs->fakeNamespace);
	f->isProcCallFrame = FRAME_IS_PROC;
	f->procPtr = &rs->placeholderProc;
	f->varTablePtr = obj->privateVarTable;
    }
}

/*
 *----------------------------------------------------------------------
 *
 * AdoptPrivateTable --
 *
 *	A table Tcl created in the frame becomes the object's private table.
 *	The table the frame started with is never taken back: when the
 *	object has none now, a cleanup inside the frame has freed it.
 *
 *----------------------------------------------------------------------
 */

static void
AdoptPrivateTable(IvraObject *obj, CallFrame *f, TclVarHashTable *start)
{
    if (obj->objNamespace == nullptr && obj->privateVarTable == nullptr
	    && f->varTablePtr != nullptr && f->varTablePtr != start) {
	obj->privateVarTable = f->varTablePtr;
    }
}

/*
 * The frame lives in the guard; the destructor takes it out of the
 * interpreter again before it goes, which the compiler cannot see. Like
 * a pushed frame it counts as running in its namespace, so that traces
 * destroying the object meanwhile leave the namespace until it ends.
 */
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
IvraObjectFrame::IvraObjectFrame(Tcl_Interp *interp, IvraObject *obj)
    : saved_(nullptr), iPtr_(reinterpret_cast<Interp *>(interp)), obj_(obj),
      start_(obj->privateVarTable)
{
    FillObjectFrame(IvraState(interp), obj, &frame_);
    frame_.nsPtr->activationCount++;
    saved_ = iPtr_->varFramePtr;
    iPtr_->varFramePtr = &frame_;
}
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif

IvraObjectFrame::~IvraObjectFrame()
{
    iPtr_->varFramePtr = saved_;
    AdoptPrivateTable(obj_, &frame_, start_);
    IvraReleaseActivation(frame_.nsPtr);
}

IvraObjectScope::IvraObjectScope(Tcl_Interp *interp, IvraObject *obj)
    : interp_(interp), obj_(obj), start_(obj->privateVarTable)
{
    IvraRuntimeState *rs = IvraState(interp);
    std::memset(&frame_, 0, sizeof(CallFrame));
    Tcl_Namespace *ns = obj->objNamespace ? obj->objNamespace
	    : rs->fakeNamespace;
    (void) Tcl_PushCallFrame(interp, reinterpret_cast<Tcl_CallFrame *>(&frame_),
	    ns, obj->objNamespace ? 0 : FRAME_IS_PROC);
    if (obj->objNamespace == nullptr) {
	frame_.procPtr = &rs->placeholderProc;
	frame_.varTablePtr = obj->privateVarTable;
    }
}

IvraObjectScope::~IvraObjectScope()
{
    AdoptPrivateTable(obj_, &frame_, start_);
    /* Popping must not delete the object's variables. */
    frame_.varTablePtr = nullptr;
    frame_.procPtr = nullptr;
    Tcl_PopCallFrame(interp_);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraDeletePrivateVars --
 *
 *	Deletes the private variables (with their traces) and the table.
 *
 *----------------------------------------------------------------------
 */

void
IvraDeletePrivateVars(Tcl_Interp *interp, IvraObject *obj)
{
    TclVarHashTable *table = obj->privateVarTable;
    if (table == nullptr) {
	return;
    }
    obj->privateVarTable = nullptr;
    /*
     * Pushed variable contexts of the object still running (a condition
     * that cleans up its own object) must not keep the table.
     */
    Interp *iPtr = reinterpret_cast<Interp *>(interp);
    for (CallFrame *f = iPtr->varFramePtr; f != nullptr; f = f->callerVarPtr) {
	if (f->varTablePtr == table) {
	    f->varTablePtr = nullptr;
	}
    }
    TclDeleteVars(iPtr, table);
    ckfree(table);
}

/*
 *----------------------------------------------------------------------
 *
 * NsFlags --
 *
 *	The exported accessors. With a namespace, simple names mean the
 *	object's own variables only.
 *
 *----------------------------------------------------------------------
 */

static inline int
NsFlags(IvraObject *obj, int flags)
{
    return obj->objNamespace ? (flags | TCL_NAMESPACE_ONLY) : flags;
}

Tcl_Obj *
IvraOSetInstVar2(IvraObject *obj, Tcl_Interp *interp, Tcl_Obj *name1,
	Tcl_Obj *name2, Tcl_Obj *value, int flags)
{
    IvraObjectFrame frame(interp, obj);
    return Tcl_ObjSetVar2(interp, name1, name2, value, NsFlags(obj, flags));
}

Tcl_Obj *
IvraOGetInstVar2(IvraObject *obj, Tcl_Interp *interp, Tcl_Obj *name1,
	Tcl_Obj *name2, int flags)
{
    IvraObjectFrame frame(interp, obj);
    return Tcl_ObjGetVar2(interp, name1, name2, NsFlags(obj, flags));
}

Tcl_Obj *
IvraOSetInstVar(IvraObject *obj, Tcl_Interp *interp, Tcl_Obj *name,
	Tcl_Obj *value, int flags)
{
    return IvraOSetInstVar2(obj, interp, name, nullptr, value,
	    flags | TCL_PARSE_PART1);
}

Tcl_Obj *
IvraOGetInstVar(IvraObject *obj, Tcl_Interp *interp, Tcl_Obj *name, int flags)
{
    return IvraOGetInstVar2(obj, interp, name, nullptr,
	    flags | TCL_PARSE_PART1);
}

int
IvraUnsetInstVar2(IvraObject *obj, Tcl_Interp *interp, const char *name1,
	const char *name2, int flags)
{
    IvraObjectFrame frame(interp, obj);
    return Tcl_UnsetVar2(interp, name1, name2, NsFlags(obj, flags));
}

/*
 *----------------------------------------------------------------------
 *
 * IvraSetMethod --
 *
 *	set var ?value?
 *
 *----------------------------------------------------------------------
 */

int
IvraSetMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraObject *obj = IvraMethodObject(interp, cd, objc, objv, 2, 3,
	    "set var ?value?");
    if (obj == nullptr) {
	return TCL_ERROR;
    }
    int flags = TCL_LEAVE_ERR_MSG | TCL_PARSE_PART1;
    Tcl_Obj *value = objc == 2
	    ? IvraOGetInstVar2(obj, interp, objv[1], nullptr, flags)
	    : IvraOSetInstVar2(obj, interp, objv[1], nullptr, objv[2], flags);
    if (value == nullptr) {
	return IvraVarErrMsg(interp, "Can't find result of set ",
		TclGetString(objv[1]), static_cast<char *>(nullptr));
    }
    Tcl_SetObjResult(interp, value);
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraUnsetMethod --
 *
 *	unset ?vars?
 *
 *----------------------------------------------------------------------
 */

int
IvraUnsetMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraObject *obj = IvraMethodObject(interp, cd, objc, objv, 2, -1,
	    "unset ?vars?");
    if (obj == nullptr) {
	return TCL_ERROR;
    }
    IvraObjectFrame frame(interp, obj);
    for (int i = 1; i < objc; i++) {
	if (Tcl_UnsetVar2(interp, TclGetString(objv[i]), nullptr,
		NsFlags(obj, TCL_LEAVE_ERR_MSG | TCL_PARSE_PART1)) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraExistsMethod --
 *
 *	exists var
 *
 *----------------------------------------------------------------------
 */

int
IvraExistsMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraObject *obj = IvraMethodObject(interp, cd, objc, objv, 2, 2,
	    "exists var");
    if (obj == nullptr) {
	return TCL_ERROR;
    }
    int exists;
    {
	IvraObjectFrame frame(interp, obj);
	Var *varPtr = TclVarTraceExists(interp, TclGetString(objv[1]));
	exists = varPtr != nullptr && !TclIsVarUndefined(varPtr);
    }
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(exists));
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraIncrMethod --
 *
 *	incr <varName> ?increment? -- Tcl's incr in the object's context.
 *
 *----------------------------------------------------------------------
 */

int
IvraIncrMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraObject *obj = IvraMethodObject(interp, cd, objc, objv, 2, -1,
	    "incr <varName> ?increment?");
    if (obj == nullptr) {
	return TCL_ERROR;
    }
    IvraObjectFrame frame(interp, obj);
    return IvraCallCapturedCommand(interp, IVRA_INCR, objc, objv);
}

/*
 * vwait varname -- runs the event loop until the variable is written or
 * unset. An event may clean up or destroy the object meanwhile: its
 * variables go with their traces then, which VwaitTrace notes, so the
 * trace is only taken off a variable that still carries it.
 */
struct IvraVwait {
    int done;			/* written or unset: stop waiting */
    int traceGone;		/* unset: Tcl has dropped the trace */
};

static char *
VwaitTrace(ClientData clientData, Tcl_Interp *, const char *, const char *,
	int flags)
{
    IvraVwait *wait = static_cast<IvraVwait *>(clientData);
    wait->done = 1;
    if (flags & TCL_TRACE_UNSETS) {
	wait->traceGone = 1;
    }
    return nullptr;
}

int
IvraVwaitMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraObject *obj = IvraMethodObject(interp, cd, objc, objv, 2, 2,
	    "vwait varname");
    if (obj == nullptr) {
	return TCL_ERROR;
    }
    const char *name = TclGetString(objv[1]);
    int flags = TCL_TRACE_WRITES | TCL_TRACE_UNSETS;
    IvraVwait wait = {0, 0};
    {
	IvraObjectFrame frame(interp, obj);
	Var *arrayPtr;
	if (TclLookupVar(interp, name, nullptr, flags, "obj vwait", 1, 0,
		&arrayPtr) == nullptr) {
	    return IvraVarErrMsg(interp, "Can't lookup (and create) variable ",
		    name, " on ", IvraObjName(obj),
		    static_cast<char *>(nullptr));
	}
	if (Tcl_TraceVar2(interp, name, nullptr, flags, VwaitTrace, &wait)
		!= TCL_OK) {
	    return TCL_ERROR;
	}
    }
    IvraRecordRef keep(obj);
    IvraObjRef keepName(obj->nameObj);
    int empty = 0;
    while (!wait.done) {
	if (Tcl_DoOneEvent(TCL_ALL_EVENTS) == 0) {
	    empty = 1;
	    break;
	}
    }
    if (obj->liveInterp == nullptr) {
	std::string action = "wait for variable \"";
	action += name;
	action += "\"";
	return IvraDestroyedError(interp, action.c_str(), keepName.get(),
		"was destroyed");
    }
    if (!wait.traceGone) {
	IvraObjectFrame frame(interp, obj);
	Tcl_UntraceVar2(interp, name, nullptr, flags, VwaitTrace, &wait);
    }
    Tcl_ResetResult(interp);
    if (empty) {
	Tcl_AppendResult(interp, "can't wait for variable \"", name,
		"\":  would wait forever", static_cast<char *>(nullptr));
	return TCL_ERROR;
    }
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * FindLocalSlot --
 *
 *	The variable of that name in a procedure frame, without creating it:
 *	a compiled local, or an entry of the frame's local table. The names
 *	of compiled locals are literals, so the name written in the body is
 *	usually the very same value: that is tried before the strings.
 *
 *----------------------------------------------------------------------
 */

static Var *
FindLocalSlot(CallFrame *f, Tcl_Obj *localName)
{
    int len;
    const char *name = TclGetStringFromObj(localName, &len);
    if (f->localCachePtr != nullptr) {
	Tcl_Obj **names = &f->localCachePtr->varName0;
	for (int i = 0; i < f->numCompiledLocals; i++) {
	    if (names[i] == localName) {
		return &f->compiledLocals[i];
	    }
	}
	for (int i = 0; i < f->numCompiledLocals; i++) {
	    if (names[i] == nullptr) {
		continue;			/* a temporary */
	    }
	    int l;
	    const char *s = TclGetStringFromObj(names[i], &l);
	    if (l == len && std::memcmp(s, name, len) == 0) {
		return &f->compiledLocals[i];
	    }
	}
    }
    if (f->varTablePtr != nullptr) {
	return TclVarHashFindVar(f->varTablePtr, name);
    }
    return nullptr;
}

/*
 *----------------------------------------------------------------------
 *
 * PlainName --
 *
 *	Whether a variable name means a simple variable of the context, with
 *	no namespace qualifier and no array element in it. Names are short:
 *	a loop beats a library call.
 *
 *----------------------------------------------------------------------
 */

static inline int
PlainName(const char *name, int len)
{
    for (int i = 0; i < len; i++) {
	if (name[i] == ':' || name[i] == '(') {
	    return 0;
	}
    }
    return 1;
}

/*
 *----------------------------------------------------------------------
 *
 * FindObjectVar --
 *
 *	The instance variable of a plain name, created undefined if missing,
 *	by one lookup in the object's variable table: the same variable that
 *	Tcl's lookup in the object's context finds. NULL when that lookup is
 *	needed instead: other names, variable resolvers, no table yet.
 *
 *----------------------------------------------------------------------
 */

static Var *
FindObjectVar(Tcl_Interp *interp, IvraObject *obj, Tcl_Obj *varName)
{
    Namespace *nsPtr = reinterpret_cast<Namespace *>(obj->objNamespace
	    ? obj->objNamespace : IvraState(interp)->fakeNamespace);
    TclVarHashTable *table = obj->objNamespace ? &nsPtr->varTable
	    : obj->privateVarTable;
    if (table == nullptr || IvraForeignResolvers(interp)
	    || nsPtr->varResProc != nullptr) {
	return nullptr;
    }
    int len;
    const char *name = TclGetStringFromObj(varName, &len);
    if (!PlainName(name, len)) {
	return nullptr;
    }
    int isNew;
    Tcl_HashEntry *h = Tcl_CreateHashEntry(&table->table,
	    reinterpret_cast<const char *>(varName), &isNew);
    return reinterpret_cast<Var *>(
	    reinterpret_cast<char *>(h) - offsetof(VarInHash, entry));
}

/*
 *----------------------------------------------------------------------
 *
 * LinkInstanceVariable --
 *
 *	Makes the local variable of the calling procedure a link to the
 *	instance variable (created, undefined, if missing).
 *
 *----------------------------------------------------------------------
 */

static int
LinkInstanceVariable(Tcl_Interp *interp, IvraObject *obj, Tcl_Obj *varName,
	Tcl_Obj *localName)
{
    CallFrame *caller = reinterpret_cast<Interp *>(interp)->varFramePtr;
    const char *name = TclGetString(varName);
    Var *arrayPtr = nullptr;
    Var *otherPtr = FindObjectVar(interp, obj, varName);
    if (otherPtr == nullptr) {
	IvraObjectFrame frame(interp, obj);
	otherPtr = TclLookupVar(interp, name, nullptr,
		NsFlags(obj, TCL_LEAVE_ERR_MSG | TCL_PARSE_PART1), "define",
		1, 1, &arrayPtr);
    }
    if (otherPtr == nullptr) {
	return IvraVarErrMsg(interp, "can't make instvar ", name,
		": can't find variable on ", IvraObjName(obj),
		static_cast<char *>(nullptr));
    }
    if (localName == nullptr) {
	if (arrayPtr != nullptr) {
	    return IvraVarErrMsg(interp, "can't make instvar ", name, " on ",
		    IvraObjName(obj), ": variable cannot be an element in an "
		    "array;", " use an alias or objeval.",
		    static_cast<char *>(nullptr));
	}
	localName = varName;
    }
    if (caller == nullptr || !(caller->isProcCallFrame & FRAME_IS_PROC)) {
	return TCL_OK;
    }
    Var *slot = FindLocalSlot(caller, localName);
    if (slot != nullptr) {
	if (slot == otherPtr) {
	    return IvraVarErrMsg(interp, "can't instvar to variable itself",
		    static_cast<char *>(nullptr));
	}
	if (TclIsVarLink(slot)) {
	    if (slot->value.linkPtr == otherPtr) {
		return TCL_OK;
	    }
	} else if (!TclIsVarUndefined(slot)) {
	    Tcl_AppendResult(interp, "variable \"", TclGetString(localName),
		    "\" already exists", static_cast<char *>(nullptr));
	    return TCL_ERROR;
	} else if (TclIsVarTraced(slot)) {
	    Tcl_AppendResult(interp, "variable \"", TclGetString(localName),
		    "\" has traces: can't use for instvar",
		    static_cast<char *>(nullptr));
	    return TCL_ERROR;
	} else if (!TclIsVarInHash(slot)) {
	    /*
	     * An unused compiled local of a plain name: link it here, as
	     * Tcl's upvar would, without looking the local up again.
	     */
	    int len;
	    const char *local = TclGetStringFromObj(localName, &len);
	    if (PlainName(local, len)) {
		TclSetVarLink(slot);
		slot->value.linkPtr = otherPtr;
		if (TclIsVarInHash(otherPtr)) {
		    VarHashRefCount(otherPtr)++;
		}
		return TCL_OK;
	    }
	}
    }
    return TclPtrObjMakeUpvar(interp, reinterpret_cast<Tcl_Var>(otherPtr),
	    localName, 0);
}

/*
 *----------------------------------------------------------------------
 *
 * SingleWord --
 *
 *	Whether the value, read as a list, is the one element that its own
 *	string is: a word without white space, braces, quotes or backslashes.
 *	Such a word is used as it is, without making a list of it, so that it
 *	stays the literal the method body holds.
 *
 *----------------------------------------------------------------------
 */

static inline int
SingleWord(Tcl_Obj *word)
{
    if (word->bytes == nullptr || word->length == 0) {
	return 0;
    }
    for (int i = 0; i < word->length; i++) {
	switch (word->bytes[i]) {
	case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
	case '{': case '}': case '"': case '\\':
	    return 0;
	}
    }
    return 1;
}

/*
 *----------------------------------------------------------------------
 *
 * LinkAll --
 *
 *	The words of instvar: each a name or {name localName}.
 *
 *----------------------------------------------------------------------
 */

static int
LinkAll(Tcl_Interp *interp, IvraObject *obj, int objc, Tcl_Obj *const objv[])
{
    Interp *iPtr = reinterpret_cast<Interp *>(interp);
    if (iPtr->varFramePtr == nullptr || iPtr->varFramePtr == iPtr->rootFramePtr) {
	return IvraVarErrMsg(interp, "instvar used on ", IvraObjName(obj),
		", but callstack is not in procedure scope",
		static_cast<char *>(nullptr));
    }
    for (int i = 1; i < objc; i++) {
	if (SingleWord(objv[i])) {
	    if (LinkInstanceVariable(interp, obj, objv[i], nullptr)
		    != TCL_OK) {
		return TCL_ERROR;
	    }
	    continue;
	}
	int n;
	Tcl_Obj **elems;
	if (Tcl_ListObjGetElements(interp, objv[i], &n, &elems) != TCL_OK) {
	    return TCL_ERROR;
	}
	if (n == 0) {
	    continue;
	}
	IvraObjRef keep(objv[i]);
	if (LinkInstanceVariable(interp, obj, elems[0], n == 2 ? elems[1]
		: nullptr) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraInstvarMethod --
 *
 *	instvar ?vars? -- links locals of the calling procedure. Reached through
 *	a filter's next, it runs in the frame the filter was called from.
 *
 *----------------------------------------------------------------------
 */

int
IvraInstvarMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraObject *obj = IvraMethodObject(interp, cd, objc, objv, 2, -1,
	    "instvar ?vars?");
    if (obj == nullptr) {
	return TCL_ERROR;
    }
    return LinkAll(interp, obj, objc, objv);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraInstVar --
 *
 *	instvar for native callers: the variable, optionally under a local
 *	name.
 *
 *----------------------------------------------------------------------
 */

int
IvraInstVar(IvraObject *obj, Tcl_Interp *interp, const char *name,
	const char *localName)
{
    Tcl_Obj *spec = Tcl_NewStringObj(name, -1);
    IvraObjRef keep(spec);
    if (localName != nullptr) {
	spec = Tcl_NewListObj(0, nullptr);
	Tcl_ListObjAppendElement(nullptr, spec, keep.get());
	Tcl_ListObjAppendElement(nullptr, spec,
		Tcl_NewStringObj(localName, -1));
    }
    IvraObjRef keepSpec(spec);
    Tcl_Obj *argv[2] = {IvraGlobalName(interp, IVRA_INSTVAR), spec};
    return IvraInstvarMethod(obj, interp, 2, argv);
}
