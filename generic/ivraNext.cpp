/*
 * ivraNext.cpp --
 *
 *	The commands through which method bodies reach their context:
 *	::ivra::next (call the next implementation of the running method),
 *	::ivra::self (the current object and facts of the current call) and
 *	::ivra::my (send a method to the current object).
 *
 *	All three read the call-stack entry of the current variable frame,
 *	so they also work inside code that uplevel evaluates in a method's
 *	frame. next and my are NR commands: the method they reach runs on
 *	Tcl's non-recursive engine like any other method call, so it may
 *	yield inside a coroutine.
 */

#include "ivraInt.h"

#include <cstdint>
#include <cstring>

/*
 *----------------------------------------------------------------------
 *
 * MethodNameOf --
 *
 *	The name a call-stack entry's method runs under, kept in the entry
 *	(a method that deleted or redefined itself still has it); the empty
 *	string for entries without a method.
 *
 *----------------------------------------------------------------------
 */

static inline Tcl_Obj *
MethodNameOf(Tcl_Interp *interp, IvraCallStackEntry *e)
{
    return e->methodName ? e->methodName : IvraGlobalName(interp, IVRA_EMPTY);
}

/*
 *----------------------------------------------------------------------
 *
 * The next cache --
 *
 *	Where next goes from an instance method depends only on the
 *	object's class, the class that supplied the running method, the
 *	method's name and what the class namespaces hold. So for objects
 *	without filters and mixins, each interpreter remembers a few such
 *	steps: for objects of objClass running methodPtr of cls, next calls
 *	nextPtr of nextCls (or nothing). A step holds while the method epoch
 *	stays (it moves when a command enters a class namespace or the
 *	class graph changes), the running method keeps its name and the
 *	next one lives (a deleted or renamed command moves its own epoch).
 *	Both commands are held, so their epochs can always be read and the
 *	running method's address is not reused while a step names it.
 *
 *	The cache belongs to the interpreter's associated data, which Tcl
 *	deletes after the last command, so it outlives every method call.
 *
 *----------------------------------------------------------------------
 */

struct IvraNextStep {
    unsigned long epoch;		/* 0: unused */
    IvraClass *objClass;		/* for objects of this class */
    IvraClass *cls;			/* running a method of this class */
    Command *methodPtr;			/* that method, held */
    IvraClass *nextCls;			/* next calls this class's */
    Command *nextPtr;			/* method, held; or NULL: none */
};

enum { NEXT_CACHE_SIZE = 32 };

struct IvraNextCache {
    IvraNextStep steps[NEXT_CACHE_SIZE];
};

static const char nextCacheKey[] = "ivra::nextCache";

/*
 *----------------------------------------------------------------------
 *
 * ReleaseStep --
 *
 *	Drops a step and the references it holds.
 *
 *----------------------------------------------------------------------
 */

static void
ReleaseStep(IvraNextStep *step)
{
    if (step->methodPtr) {
	IvraReleaseCommand(step->methodPtr);
    }
    if (step->nextPtr) {
	IvraReleaseCommand(step->nextPtr);
    }
    *step = IvraNextStep();
}

/*
 *----------------------------------------------------------------------
 *
 * FreeNextCache --
 *
 *	The cache's deletion callback.
 *
 *----------------------------------------------------------------------
 */

static void
FreeNextCache(ClientData cd, Tcl_Interp *)
{
    IvraNextCache *cache = static_cast<IvraNextCache *>(cd);
    for (IvraNextStep &step : cache->steps) {
	ReleaseStep(&step);
    }
    IvraFree(cache);
}

/*
 *----------------------------------------------------------------------
 *
 * NextCacheOf --
 *
 *	The interpreter's cache, made on first use. A package reloaded after
 *	a shutdown finds the one it made before; its steps are dropped.
 *
 *----------------------------------------------------------------------
 */

static IvraNextCache *
NextCacheOf(Tcl_Interp *interp, IvraRuntimeState *rs)
{
    if (rs->nextCache) {
	return rs->nextCache;
    }
    IvraNextCache *cache = static_cast<IvraNextCache *>(
	    Tcl_GetAssocData(interp, nextCacheKey, nullptr));
    if (cache) {
	for (IvraNextStep &step : cache->steps) {
	    ReleaseStep(&step);
	}
    } else {
	cache = static_cast<IvraNextCache *>(
		IvraAlloc(sizeof(IvraNextCache)));
	Tcl_SetAssocData(interp, nextCacheKey, FreeNextCache, cache);
    }
    rs->nextCache = cache;
    return cache;
}

/*
 *----------------------------------------------------------------------
 *
 * NextInClasses --
 *
 *	The method of that name in the first class that follows search->cls
 *	in obj's precedence order (all of it when search->cls is NULL); the
 *	supplier goes to search->cls.
 *
 *----------------------------------------------------------------------
 */

static Tcl_Command
NextInClasses(IvraObject *obj, IvraNextSearch *search)
{
    Tcl_Command cmd = nullptr;
    IvraClasses *order = obj->objClass
	    ? IvraComputePrecedence(obj->objClass) : nullptr;
    if (search->cls) {
	while (order && order->cls != search->cls) {
	    order = order->next;
	}
	order = order ? order->next : nullptr;
    }
    search->cls = IvraSearchPrecedenceForMethod(order,
	    TclGetString(search->methodName), &cmd);
    return cmd;
}

/*
 *----------------------------------------------------------------------
 *
 * PairOf --
 *
 *	The two slots where the step of a running method may be.
 *
 *----------------------------------------------------------------------
 */

static inline IvraNextStep *
PairOf(IvraNextCache *cache, Command *methodPtr)
{
    uint64_t h = (reinterpret_cast<uintptr_t>(methodPtr) >> 4)
	    * UINT64_C(0x9E3779B97F4A7C15);
    return &cache->steps[(h >> 40) & (NEXT_CACHE_SIZE - 2)];
}

/*
 *----------------------------------------------------------------------
 *
 * StepHolds --
 *
 *	Whether the step answers for this call and still holds.
 *
 *----------------------------------------------------------------------
 */

static inline bool
StepHolds(const IvraNextStep *step, unsigned long epoch, IvraObject *obj,
	Command *methodPtr, IvraClass *cls)
{
    return step->epoch == epoch && step->methodPtr == methodPtr
	    && step->objClass == obj->objClass && step->cls == cls
	    && (!step->nextPtr || step->nextPtr->cmdEpoch == 0);
}

/*
 *----------------------------------------------------------------------
 *
 * RememberNext --
 *
 *	NextInClasses, its answer kept as the running method's step: in the
 *	slot of its pair that names the method or is outdated, or else in
 *	the first after the step there has moved to the second.
 *
 *----------------------------------------------------------------------
 */

static Tcl_Command
RememberNext(Tcl_Interp *interp, IvraObject *obj, Command *methodPtr,
	IvraNextSearch *search, unsigned long epoch)
{
    IvraNextStep *pair = PairOf(NextCacheOf(interp, IvraState(interp)),
	    methodPtr);
    IvraNextStep *step = &pair[0];
    if (pair[0].methodPtr != methodPtr && pair[0].epoch == epoch) {
	step = &pair[1];
	if (pair[1].methodPtr != methodPtr && pair[1].epoch == epoch) {
	    ReleaseStep(&pair[1]);
	    pair[1] = pair[0];
	    pair[0] = IvraNextStep();
	    step = &pair[0];
	}
    }

    IvraClass *cls = search->cls;
    Command *nextPtr = reinterpret_cast<Command *>(
	    NextInClasses(obj, search));
    IvraHoldCommand(methodPtr);
    if (nextPtr) {
	IvraHoldCommand(nextPtr);
    }
    ReleaseStep(step);
    step->epoch = epoch;
    step->objClass = obj->objClass;
    step->cls = cls;
    step->methodPtr = methodPtr;
    step->nextCls = search->cls;
    step->nextPtr = nextPtr;
    return reinterpret_cast<Tcl_Command>(nextPtr);
}

/*
 *----------------------------------------------------------------------
 *
 * CachedNextInClasses --
 *
 *	NextInClasses for an instance method methodPtr (named
 *	search->methodName) running on an object without filters and
 *	mixins, through the next cache.
 *
 *----------------------------------------------------------------------
 */

static inline Tcl_Command
CachedNextInClasses(Tcl_Interp *interp, IvraObject *obj, Command *methodPtr,
	IvraNextSearch *search)
{
    unsigned long epoch = ivraMethodEpoch.load(std::memory_order_relaxed);
    IvraNextCache *cache = IvraState(interp)->nextCache;
    if (cache) {
	IvraNextStep *pair = PairOf(cache, methodPtr);
	for (int i = 0; i < 2; i++) {
	    if (StepHolds(&pair[i], epoch, obj, methodPtr, search->cls)) {
		search->cls = pair[i].nextCls;
		return reinterpret_cast<Tcl_Command>(pair[i].nextPtr);
	    }
	}
    }
    return RememberNext(interp, obj, methodPtr, search, epoch);
}

/*
 *----------------------------------------------------------------------
 *
 * FindIntercepted --
 *
 *	FindNextMethod for an object inside its filter or mixin chain.
 *
 *----------------------------------------------------------------------
 */

static Tcl_Command
FindIntercepted(Tcl_Interp *interp, IvraObject *obj, IvraNextSearch *search)
{
    /* Without a filter stack only the mixin hook has work. */
    Tcl_Command cmd = obj->filterStackTop
	    ? IvraFindNextIntercept(interp, obj, search)
	    : IvraFindNextMixin(interp, obj, search);
    if (cmd) {
	return cmd;
    }
    if ((search->endOfFilterChain || search->endOfMixinChain)
	    && search->cls == nullptr && search->calledName) {
	/* The object's own method, as a call of the name finds it. */
	return IvraLookupMethod(obj, search->calledName, &search->cls);
    }
    if (obj->objNamespace
	    && (search->endOfFilterChain || search->endOfMixinChain)) {
	cmd = IvraLookupMethodInNamespace(TclGetString(search->methodName),
		obj->objNamespace);
	if (cmd) {
	    search->cls = nullptr;
	    return cmd;
	}
    }
    return NextInClasses(obj, search);
}

/*
 *----------------------------------------------------------------------
 *
 * FindNextMethod --
 *
 *	The implementation that next would call now, for a method named
 *	methodName running on obj and supplied by cls (NULL for a per-object
 *	method): after a per-object method the class precedence order from
 *	its start, after an instance method of cls the classes that follow
 *	cls. The search changes nothing. running is the method's command
 *	when the search is for the running method itself (not for a filter
 *	the dispatcher skips); only then may the next cache answer.
 *
 *	The filter and mixin chains come first when the object is inside
 *	them; they are searched by the intercept hooks, which may also turn
 *	the search back to the object's own method (the end of a chain).
 *
 * Results:
 *	The command or NULL; *clsPtr is the class that supplies it (NULL for
 *	a per-object method) and search->methodName the name it was found
 *	under.
 *
 *----------------------------------------------------------------------
 */

static inline Tcl_Command
FindNextMethod(Tcl_Interp *interp, IvraObject *obj, Tcl_Command running,
	IvraNextSearch *search)
{
    search->isFilter = search->isMixin = 0;
    search->endOfFilterChain = search->endOfMixinChain = 0;
    if (obj->filterStackTop || obj->mixinStackTop) {
	return FindIntercepted(interp, obj, search);
    }
    Command *methodPtr = reinterpret_cast<Command *>(running);
    if (methodPtr && methodPtr->cmdEpoch == 0 && search->cls
	    && obj->objClass) {
	return CachedNextInClasses(interp, obj, methodPtr, search);
    }
    return NextInClasses(obj, search);
}

/*
 *----------------------------------------------------------------------
 *
 * PassOverFilterFrame --
 *
 *	A filter that passes its call on drops out of Tcl's view of the call
 *	frames: when next is called from the filter's own body, the next
 *	implementation runs from the frame the filter was called from, as if
 *	the filter had said "uplevel 1". Its procedure frame then has the
 *	filter's level and caller, so info level, uplevel and upvar in it,
 *	and compiled methods such as instvar, see past the filter without
 *	any work of theirs.
 *
 * Results:
 *	The filter's frame, to be made current again when the call returns;
 *	NULL when next came from elsewhere (nothing changed).
 *
 *----------------------------------------------------------------------
 */

static CallFrame *
PassOverFilterFrame(Tcl_Interp *interp, IvraCallStackEntry *e)
{
    Interp *iPtr = reinterpret_cast<Interp *>(interp);
    CallFrame *filterFrame = e->framePtr;

    if (filterFrame == nullptr || filterFrame != iPtr->varFramePtr
	    || filterFrame->callerVarPtr == nullptr) {
	return nullptr;
    }
    iPtr->varFramePtr = filterFrame->callerVarPtr;
    return filterFrame;
}

/*
 *----------------------------------------------------------------------
 *
 * RestoreActiveFilter --
 *
 *	NR callback after the implementation reached from a filter returns:
 *	the filter's entry is an active filter again, and its frame (if the
 *	call was passed over it) the current variable frame.
 *
 *----------------------------------------------------------------------
 */

static int
RestoreActiveFilter(ClientData data[], Tcl_Interp *interp, int result)
{
    IvraCallStackEntry *e = static_cast<IvraCallStackEntry *>(data[0]);
    CallFrame *filterFrame = static_cast<CallFrame *>(data[1]);

    if (e->frameType == IVRA_FRAME_INACTIVE_FILTER) {
	e->frameType = IVRA_FRAME_ACTIVE_FILTER;
    }
    if (filterFrame != nullptr) {
	reinterpret_cast<Interp *>(interp)->varFramePtr = filterFrame;
    }
    return result;
}

/*
 *----------------------------------------------------------------------
 *
 * NextMethodCall --
 *
 *	Call the implementation that follows the running method (the
 *	command method, named methodName, supplied by cls; e is the entry of
 *	the current variable frame) on obj, with the words objv (the first
 *	being "next" or the method name). It must run in an NR context: a
 *	Tcl-procedure implementation is scheduled, not run to completion.
 *
 *	reuse is asked by the running method's own next: when the command
 *	had no argument words (objc < 2) they are the method's own words. A
 *	single argument "--noArgs" passes none. Inline in its two callers:
 *	one call less on the path of every next.
 *
 * Results:
 *	The implementation's code; TCL_OK with an empty result when there is
 *	none; IVRA_NO_METHOD when a filter chain ends without a method (the
 *	dispatcher turns that into a call of unknown).
 *
 *----------------------------------------------------------------------
 */

[[gnu::always_inline]] static inline int
NextMethodCall(Tcl_Interp *interp, IvraCallStackEntry *e, IvraObject *obj,
	IvraClass *cls, Tcl_Command method, Tcl_Obj *methodName, int objc,
	Tcl_Obj *const objv[], bool reuse)
{
    if (objc < 2 && reuse) {
	objc = e->objc;
	objv = e->objv;
    }
    IvraNextSearch search = {cls, method, e, methodName, 0, 0, 0, 0, nullptr,
	    nullptr, nullptr};
    bool intercepted = obj->filterStackTop || obj->mixinStackTop;
    Tcl_Command cmd = FindNextMethod(interp, obj,
	    reuse ? e->cmdToken : nullptr, &search);
    if (intercepted) {
	if (obj->filterStackTop) {
	    IvraAdvanceIntercept(interp, obj, e, &search);
	} else {
	    IvraAdvanceMixin(interp, obj, &search);
	}
    }
    /*
     * Tcl resets the result before it runs a command, and the searches
     * and the intercept hooks leave it alone: only the dispatcher's
     * filter stage (a guard that did not hold) can have left one.
     */
    if (!reuse || !cmd) {
	Tcl_ResetResult(interp);
    }
    if (!cmd) {
	return search.endOfFilterChain ? IVRA_NO_METHOD : TCL_OK;
    }

    ClientData cd = reinterpret_cast<Command *>(cmd)->objClientData;
    if (!cd) {
	cd = obj;
    }
    if (objc > 1 && std::strcmp(TclGetString(objv[1]), "--noArgs") == 0) {
	objc = 1;
    }
    if (e->frameType == IVRA_FRAME_INACTIVE_FILTER) {
	Tcl_NRAddCallback(interp, RestoreActiveFilter, e,
		PassOverFilterFrame(interp, e), nullptr, nullptr);
    }
    return IvraInvokeMethodCommand(cd, interp, objc, objv, cmd, obj,
	    search.cls, search.methodName, search.isFilter, search.isMixin);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraNextMethodCall --
 *
 *	The dispatcher's way to skip a filter whose guards do not hold: the
 *	call continues as a next from that filter would, with the given
 *	words.
 *
 *----------------------------------------------------------------------
 */

int
IvraNextMethodCall(Tcl_Interp *interp, IvraObject *obj, IvraClass *cls,
	Tcl_Command method, Tcl_Obj *methodName, int objc,
	Tcl_Obj *const objv[])
{
    return NextMethodCall(interp, IvraCurrentCallStackEntry(interp), obj,
	    cls, method, methodName, objc, objv, false);
}

/*
 *----------------------------------------------------------------------
 *
 * ShortenImport --
 *
 *	next and my are usually reached through *namespace import
 *	::ivra::**. Tcl runs an imported command by evaluating the real one
 *	once more, which costs an evaluation level and a few hundred
 *	instructions per call. So the real command, when it was reached that
 *	way (its word names an import of it), points the imported command's
 *	procedures straight at its own. The import keeps its client data
 *	(Tcl's import record) and delete callback, so namespace origin,
 *	namespace forget and deletion work as before.
 *
 *----------------------------------------------------------------------
 */

static void
ShortenImport(Tcl_Interp *interp, Tcl_Obj *word, Tcl_ObjCmdProc *proc,
	Tcl_ObjCmdProc *nreProc)
{
    Command *cmdPtr = reinterpret_cast<Command *>(
	    Tcl_GetCommandFromObj(interp, word));
    if (!cmdPtr || cmdPtr->nreProc == nreProc) {
	return;
    }
    Command *realPtr = reinterpret_cast<Command *>(TclGetOriginalCommand(
	    reinterpret_cast<Tcl_Command>(cmdPtr)));
    if (realPtr && realPtr->nreProc == nreProc && realPtr->objProc == proc
	    && static_cast<ImportedCmdData *>(cmdPtr->objClientData)
		    ->realCmdPtr == realPtr) {
	cmdPtr->objProc = proc;
	cmdPtr->nreProc = nreProc;
    }
}

/*
 *----------------------------------------------------------------------
 *
 * TracedImport --
 *
 *	For a call through a shortened import (client data: Tcl's import
 *	record): whether traces would have seen the real command's own
 *	evaluation. Such a call takes the long way, through the real
 *	command.
 *
 *----------------------------------------------------------------------
 */

static Command *
TracedImport(Tcl_Interp *interp, ClientData cd)
{
    Command *realPtr = static_cast<ImportedCmdData *>(cd)->realCmdPtr;
    if ((realPtr->flags & CMD_HAS_EXEC_TRACES)
	    || reinterpret_cast<Interp *>(interp)->tracePtr) {
	return realPtr;
    }
    return nullptr;
}

/*
 *----------------------------------------------------------------------
 *
 * ReachedAsImport --
 *
 *	The common start of next and my: shortens the import they were
 *	reached through, or, for a traced one, evaluates the real command
 *	(*codePtr is then its code and the result is 1).
 *
 *----------------------------------------------------------------------
 */

static int
ReachedAsImport(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[], Tcl_ObjCmdProc *proc, Tcl_ObjCmdProc *nreProc,
	int *codePtr)
{
    if (!cd) {
	ShortenImport(interp, objv[0], proc, nreProc);
	return 0;
    }
    Command *realPtr = TracedImport(interp, cd);
    if (!realPtr) {
	return 0;
    }
    *codePtr = TclNREvalObjv(interp, objc, const_cast<Tcl_Obj **>(objv),
	    TCL_EVAL_NOERR, realPtr);
    return 1;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraNextNR, IvraNextCmd --
 *
 *	::ivra::next ?args?: the next implementation of the running method.
 *
 *----------------------------------------------------------------------
 */

int
IvraNextNR(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    int code;
    if (ReachedAsImport(cd, interp, objc, objv, IvraNextCmd, IvraNextNR,
	    &code)) {
	return code;
    }
    IvraCallStackEntry *e = IvraCurrentCallStackEntry(interp);

    if (!e->self) {
	return IvraVarErrMsg(interp, "next: can't find self",
		static_cast<char *>(nullptr));
    }
    if (!e->cmdToken) {
	return IvraErrMsg(interp, "next: no executing proc", TCL_STATIC);
    }
    if (e->self->flags & OBJ_DELETED) {
	/* Its class, orders and filter and mixin cursors went with it. */
	return IvraDestroyedError(interp, "call next", e->self->nameObj,
		"was destroyed");
    }
    return NextMethodCall(interp, e, e->self, e->cls, e->cmdToken,
	    e->methodName, objc, objv, true);
}

int
IvraNextCmd(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    return Tcl_NRCallObjProc(interp, IvraNextNR, cd, objc, objv);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraMyNR, IvraMyCmd --
 *
 *	::ivra::my method ?args?: send the method to the current object, as
 *	if its command had been called; without a method word, the object's
 *	name. The object's name stands for the word "my", so messages name
 *	the object as its command would; my's own words are passed on as
 *	they are.
 *
 *----------------------------------------------------------------------
 */

int
IvraMyNR(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    int code;
    if (ReachedAsImport(cd, interp, objc, objv, IvraMyCmd, IvraMyNR,
	    &code)) {
	return code;
    }
    IvraObject *obj = IvraCurrentSelf(interp);

    if (!obj) {
	return IvraVarErrMsg(interp, "Cannot resolve 'self', probably called "
		"outside the context of an Ivra Object",
		static_cast<char *>(nullptr));
    }
    return IvraDispatchAs(obj, interp, obj->nameObj, objc, objv, 0);
}

int
IvraMyCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    return Tcl_NRCallObjProc(interp, IvraMyNR, cd, objc, objv);
}

/*
 *----------------------------------------------------------------------
 *
 * SetClassResult --
 *
 *	The result is the class's name, or the empty string for none.
 *
 *----------------------------------------------------------------------
 */

static int
SetClassResult(Tcl_Interp *interp, IvraClass *cls)
{
    Tcl_SetObjResult(interp, cls ? cls->object.nameObj
	    : IvraGlobalName(interp, IVRA_EMPTY));
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * SelfNext --
 *
 *	self next: {class instproc name} or {object proc name} for the
 *	implementation next would call now; empty when there is none.
 *
 *----------------------------------------------------------------------
 */

static int
SelfNext(Tcl_Interp *interp, IvraObject *obj, IvraCallStackEntry *e)
{
    IvraNextSearch search = {e->cls, e->cmdToken, e,
	MethodNameOf(interp, e), 0, 0, 0, 0, nullptr, nullptr, nullptr};
    Tcl_Command cmd = FindNextMethod(interp, obj, e->cmdToken, &search);

    Tcl_ResetResult(interp);
    if (cmd) {
	IvraDescribeMethod(interp, cmd);
    }
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * SelfCalledClass --
 *
 *	self calledclass: the class that implements the called method. For
 *	a plain call that is the entry's class; inside a filter or mixin the
 *	method the filter intercepted (or the mixin's method name) is looked
 *	up as the dispatcher would without filters and mixins.
 *
 *----------------------------------------------------------------------
 */

static int
SelfCalledClass(Tcl_Interp *interp, IvraObject *obj, IvraCallStackEntry *e)
{
    if (e->frameType == IVRA_FRAME_PLAIN) {
	return SetClassResult(interp, e->cls);
    }
    const char *name = "";
    if (e->frameType == IVRA_FRAME_MIXIN) {
	if (obj->mixinStackTop) {
	    name = TclGetString(MethodNameOf(interp, e));
	}
    } else {
	name = TclGetString(IvraFilterCalledProc(e));
    }
    Tcl_Command cmd = nullptr;
    if (obj->objNamespace) {
	cmd = IvraLookupMethodInNamespace(name, obj->objNamespace);
    }
    IvraClass *cls = nullptr;
    if (!cmd && obj->objClass) {
	cls = IvraSearchPrecedenceForMethod(
		IvraComputePrecedence(obj->objClass), name, &cmd);
    }
    return SetClassResult(interp, cls);
}

/*
 *----------------------------------------------------------------------
 *
 * SelfCalling --
 *
 *	self callingproc|callingclass|callingobject outside a filter: the
 *	answer of "self proc", "self class" or "self" in the nearest frame
 *	above the running method where it has one, found by evaluating that
 *	script one level up, two levels up, and so on through Tcl's uplevel
 *	(whose levels leave out filters that passed the call on).
 *
 *----------------------------------------------------------------------
 */

static int
SelfCalling(Tcl_Interp *interp, IvraName script)
{
    Interp *iPtr = reinterpret_cast<Interp *>(interp);
    Tcl_Obj *words[3] = {
	IvraGlobalName(interp, IVRA_UPLEVEL), nullptr,
	IvraGlobalName(interp, script)
    };

    for (int level = 1; level < iPtr->numLevels; level++) {
	words[1] = Tcl_NewIntObj(level);
	Tcl_IncrRefCount(words[1]);
	int code = IvraCallCapturedCommand(interp, IVRA_UPLEVEL, 3, words);
	Tcl_DecrRefCount(words[1]);
	if (code == TCL_OK) {
	    return TCL_OK;
	}
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraSelfCmd --
 *
 *	::ivra::self ?option?: the current object's name, or the fact the
 *	option asks for.
 *
 *----------------------------------------------------------------------
 */

int
IvraSelfCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    static const char *const options[] = {
	"proc", "class", "next", "calledproc", "calledclass",
	"callingproc", "callingclass", "callingobject", "filterreg", nullptr
    };
    enum {
	OPT_PROC, OPT_CLASS, OPT_NEXT, OPT_CALLEDPROC, OPT_CALLEDCLASS,
	OPT_CALLINGPROC, OPT_CALLINGCLASS, OPT_CALLINGOBJECT, OPT_FILTERREG
    };

    if (objc > 2) {
	return IvraVarErrMsg(interp, "wrong # of args for self",
		static_cast<char *>(nullptr));
    }
    IvraObject *obj = IvraCurrentSelf(interp);
    if (!obj) {
	return IvraVarErrMsg(interp, "self: no current object",
		static_cast<char *>(nullptr));
    }
    if (objc == 1) {
	Tcl_SetObjResult(interp, obj->nameObj);
	return TCL_OK;
    }

    int option = -1;
    const char *word = TclGetString(objv[1]);
    for (int i = 0; options[i]; i++) {
	if (std::strcmp(word, options[i]) == 0) {
	    option = i;
	    break;
	}
    }
    IvraCallStackEntry *e = IvraCurrentCallStackEntry(interp);
    bool inFilter = e->frameType == IVRA_FRAME_ACTIVE_FILTER
	    || e->frameType == IVRA_FRAME_INACTIVE_FILTER;

    switch (option) {
    case OPT_PROC:
	Tcl_SetObjResult(interp, MethodNameOf(interp, e));
	return TCL_OK;
    case OPT_CLASS:
	return SetClassResult(interp, e->cls);
    case OPT_NEXT:
	return SelfNext(interp, obj, e);
    case OPT_CALLEDPROC:
	if (!inFilter) {
	    return IvraVarErrMsg(interp,
		    "self calledproc called from outside of a filter",
		    static_cast<char *>(nullptr));
	}
	Tcl_SetObjResult(interp, IvraFilterCalledProc(e));
	return TCL_OK;
    case OPT_CALLEDCLASS:
	return SelfCalledClass(interp, obj, e);
    case OPT_CALLINGPROC:
    case OPT_CALLINGCLASS:
    case OPT_CALLINGOBJECT:
	if (inFilter) {
	    Tcl_SetObjResult(interp, IvraFilterCallingContext(e,
		    option - OPT_CALLINGPROC));
	    return TCL_OK;
	}
	return SelfCalling(interp, option == OPT_CALLINGPROC ? IVRA_SELF_PROC
		: option == OPT_CALLINGCLASS ? IVRA_SELF_CLASS : IVRA_SELF);
    case OPT_FILTERREG:
	if (!inFilter) {
	    return IvraVarErrMsg(interp,
		    "self filterreg called from outside of a filter",
		    static_cast<char *>(nullptr));
	}
	return IvraFilterRegistration(interp, obj, e);
    default:
	return IvraVarErrMsg(interp, "unknown option for <self>",
		static_cast<char *>(nullptr));
    }
}
