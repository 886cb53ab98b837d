/*
 * ivraDispatch.cpp --
 *
 *	The object command: method lookup, invocation and the method call
 *	stack. Dispatch runs on Tcl's non-recursive engine: a method written
 *	as a Tcl procedure gets its call frame pushed here, with the caller's
 *	namespace as its namespace, and its body runs through
 *	TclNRInterpProcCore; the steps after the body are NR callbacks. So a
 *	method can yield inside a coroutine, and recursion through methods
 *	does not grow the C stack. The common path allocates nothing.
 */

#include "ivraInt.h"

#include <tclCompile.h>

#include <cstdint>
#include <cstring>

/*
 *----------------------------------------------------------------------
 *
 * DispatchObjectCommand --
 *
 *	Plumbing: the NR entry points. DispatchObjectCommand is the object
 *	procedure every object command has (and by which objects are
 *	recognised); it runs the NR procedure in a trampoline of its own for
 *	callers that invoke object procedures directly.
 *
 *----------------------------------------------------------------------
 */

int
DispatchObjectCommand(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    return Tcl_NRCallObjProc(interp, IvraDispatchObjectNR, cd, objc, objv);
}

int
IvraDispatchObjectNR(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    return IvraDispatchObjectCall(static_cast<IvraObject *>(cd), interp,
	    objc, objv, 0);
}

static int
DispatchNoUnknownNR(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    return IvraDispatchObjectCall(static_cast<IvraObject *>(cd), interp,
	    objc, objv, DISPATCH_NO_CLASS_UNKNOWN);
}

/*
 *----------------------------------------------------------------------
 *
 * MethodProc --
 *
 *	The Tcl procedure behind a method command, or NULL for a compiled
 *	method. Procedures are recognised by their object procedure first;
 *	a command without delete callback is neither a procedure nor an
 *	import of one (imports have one), so only the rest needs the slower
 *	check that follows imports.
 *
 *----------------------------------------------------------------------
 */

static inline Proc *
MethodProc(IvraRuntimeState *rs, Command *cmdPtr)
{
    if (cmdPtr->objProc == rs->procObjInterpProc) {
	return static_cast<Proc *>(cmdPtr->objClientData);
    }
    if (cmdPtr->deleteProc == nullptr || IvraObjectOfCommand(
	    reinterpret_cast<Tcl_Command>(cmdPtr), 0) != nullptr) {
	return nullptr;
    }
    return TclIsProc(cmdPtr);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraLookupMethodInNamespace --
 *
 *	The method command of that name in the namespace's own table; child
 *	objects are not methods.
 *
 *----------------------------------------------------------------------
 */

Tcl_Command
IvraLookupMethodInNamespace(const char *name, Tcl_Namespace *ns)
{
    Namespace *nsPtr = reinterpret_cast<Namespace *>(ns);
    Tcl_HashEntry *h = Tcl_FindHashEntry(&nsPtr->cmdTable, name);
    if (h == nullptr) {
	return nullptr;
    }
    Tcl_Command cmd = static_cast<Tcl_Command>(Tcl_GetHashValue(h));
    return IvraObjectOfCommand(cmd, 0) != nullptr ? nullptr : cmd;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraSearchPrecedenceForMethod --
 *
 *	The first class of the order whose namespace holds the method.
 *
 *----------------------------------------------------------------------
 */

IvraClass *
IvraSearchPrecedenceForMethod(IvraClasses *order, const char *name,
	Tcl_Command *cmdPtr)
{
    for (; order != nullptr; order = order->next) {
	Tcl_Namespace *ns = order->cls->classNamespace;
	if (ns == nullptr) {
	    continue;
	}
	Tcl_Command cmd = IvraLookupMethodInNamespace(name, ns);
	if (cmd != nullptr) {
	    *cmdPtr = cmd;
	    return order->cls;
	}
    }
    *cmdPtr = nullptr;
    return nullptr;
}

/*
 * The method name values cache their last lookup: for an object of that
 * class with that namespace (or none), the method is that command of that
 * class (or of the object's namespace, or none), as long as the method
 * epoch stays and the command lives. The cache holds a reference to the
 * command record, so its epoch can always be read.
 */
struct MethodCache {
    unsigned long epoch;
    IvraClass *objClass;		/* for objects of this class */
    Tcl_Namespace *objNs;		/* with this namespace (or none) */
    IvraClass *cls;			/* the supplier; NULL: per-object */
    Command *cmdPtr;			/* the method, held; or NULL */
};

static void
FreeMethodCache(Tcl_Obj *objPtr)
{
    MethodCache *c = static_cast<MethodCache *>(
	    objPtr->internalRep.twoPtrValue.ptr1);
    if (c->cmdPtr != nullptr) {
	IvraReleaseCommand(c->cmdPtr);
    }
    ckfree(c);
    objPtr->typePtr = nullptr;
}

static void
DupMethodCache(Tcl_Obj *src, Tcl_Obj *dst)
{
    MethodCache *c = static_cast<MethodCache *>(ckalloc(sizeof(MethodCache)));
    *c = *static_cast<MethodCache *>(src->internalRep.twoPtrValue.ptr1);
    if (c->cmdPtr != nullptr) {
	IvraHoldCommand(c->cmdPtr);
    }
    dst->internalRep.twoPtrValue.ptr1 = c;
    dst->typePtr = src->typePtr;
}

/* The string of a method name is never dropped, so it needs no update. */
static const Tcl_ObjType methodNameType = {
    "ivraMethodName", FreeMethodCache, DupMethodCache, nullptr, nullptr
};

std::atomic<unsigned long> ivraMethodEpoch(1);

/*
 *----------------------------------------------------------------------
 *
 * LookupMethod, IvraLookupMethod --
 *
 *	The method the object's own namespace or, failing that, its class
 *	precedence order supplies under the name (the supplying class in
 *	*clsPtr, NULL for a per-object method); NULL when there is none.
 *
 *----------------------------------------------------------------------
 */

static inline Tcl_Command
LookupMethod(IvraObject *obj, Tcl_Obj *nameObj, IvraClass **clsPtr)
{
    unsigned long epoch = ivraMethodEpoch.load(std::memory_order_relaxed);
    MethodCache *c = nullptr;
    if (nameObj->typePtr == &methodNameType) {
	c = static_cast<MethodCache *>(nameObj->internalRep.twoPtrValue.ptr1);
	if (c->epoch == epoch && c->objClass == obj->objClass
		&& c->objNs == obj->objNamespace
		&& (c->cmdPtr == nullptr || c->cmdPtr->cmdEpoch == 0)) {
	    *clsPtr = c->cls;
	    return reinterpret_cast<Tcl_Command>(c->cmdPtr);
	}
    }

    const char *name = TclGetString(nameObj);
    Tcl_Command cmd = nullptr;
    IvraClass *cls = nullptr;
    if (obj->objNamespace != nullptr) {
	cmd = IvraLookupMethodInNamespace(name, obj->objNamespace);
    }
    if (cmd == nullptr && obj->objClass != nullptr) {
	cls = IvraSearchPrecedenceForMethod(
		IvraComputePrecedence(obj->objClass), name, &cmd);
    }
    *clsPtr = cls;

    if (c == nullptr) {
	c = static_cast<MethodCache *>(ckalloc(sizeof(MethodCache)));
	c->cmdPtr = nullptr;
	TclFreeIntRep(nameObj);
	nameObj->internalRep.twoPtrValue.ptr1 = c;
	nameObj->typePtr = &methodNameType;
    }
    Command *cmdPtr = reinterpret_cast<Command *>(cmd);
    if (cmdPtr != nullptr) {
	IvraHoldCommand(cmdPtr);
    }
    if (c->cmdPtr != nullptr) {
	IvraReleaseCommand(c->cmdPtr);
    }
    c->epoch = epoch;
    c->objClass = obj->objClass;
    c->objNs = obj->objNamespace;
    c->cls = cls;
    c->cmdPtr = cmdPtr;
    return cmd;
}

Tcl_Command
IvraLookupMethod(IvraObject *obj, Tcl_Obj *nameObj, IvraClass **clsPtr)
{
    return LookupMethod(obj, nameObj, clsPtr);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraInitCallStack --
 *
 *	The call stack: one chain per call chain of Tcl's engine (ivraInt.h).
 *
 *	IvraInitCallStack --
 *	An empty stack: the interpreter's own chain, no coroutine's.
 *
 *----------------------------------------------------------------------
 */

void
IvraInitCallStack(IvraRuntimeState *rs)
{
    rs->mainChain.top = &rs->sentinel;
    rs->chain = &rs->mainChain;
    Tcl_InitHashTable(&rs->coroutineChains, TCL_ONE_WORD_KEYS);
}

/*
 *----------------------------------------------------------------------
 *
 * FreeBlocks --
 *
 *	Frees every block of a chain.
 *
 *----------------------------------------------------------------------
 */

static void
FreeBlocks(IvraCallChain *chain)
{
    IvraStackBlock *b = chain->block;
    while (b != nullptr && b->newer != nullptr) {
	b = b->newer;
    }
    while (b != nullptr) {
	IvraStackBlock *older = b->older;
	IvraFree(b);
	b = older;
    }
    chain->block = nullptr;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraFreeCallStack, IvraCallStackEmpty --
 *
 *	The memory of every chain goes with the state; whether any method
 *	runs, or is suspended, in any chain.
 *
 *----------------------------------------------------------------------
 */

void
IvraFreeCallStack(IvraRuntimeState *rs)
{
    Tcl_HashSearch search;
    for (Tcl_HashEntry *h = Tcl_FirstHashEntry(&rs->coroutineChains,
	    &search); h != nullptr; h = Tcl_NextHashEntry(&search)) {
	IvraCallChain *chain = static_cast<IvraCallChain *>(
		Tcl_GetHashValue(h));
	FreeBlocks(chain);
	IvraFree(chain);
    }
    Tcl_DeleteHashTable(&rs->coroutineChains);
    FreeBlocks(&rs->mainChain);
}

int
IvraCallStackEmpty(IvraRuntimeState *rs)
{
    return !IvraAnyCallStackEntry(rs, [](IvraCallStackEntry *) {
	return true;
    });
}

/*
 *----------------------------------------------------------------------
 *
 * ReleaseChain --
 *
 *	Frees the empty chain of a coroutine. From the shutdown on, chains
 *	stay until the state goes: the shutdown ends the entries of methods
 *	suspended in coroutines before their ends run, and a coroutine
 *	deleted during the teardown still runs them over its entries.
 *
 *----------------------------------------------------------------------
 */

static void
ReleaseChain(IvraRuntimeState *rs, IvraCallChain *chain)
{
    if (rs->shutdownDone) {
	return;
    }
    Tcl_DeleteHashEntry(chain->hPtr);
    if (rs->chain == chain) {
	rs->chain = &rs->mainChain;
    }
    FreeBlocks(chain);
    IvraFree(chain);
}

/*
 *----------------------------------------------------------------------
 *
 * SwitchChain, FindChain --
 *
 *	The chain of the running execution environment: the interpreter's
 *	own outside coroutines, otherwise the coroutine's, made when asked
 *	to (NULL when it has none and is not to be made). The last one found
 *	is cached, so that only a switch between coroutines looks it up; an
 *	empty coroutine chain stays while it is the cached one, so that a
 *	coroutine calling methods one after another makes it only once, and
 *	goes at the next switch (its coroutine may be gone by then, and a
 *	new one may get the same execution environment: it is empty, so
 *	that does no harm).
 *
 *----------------------------------------------------------------------
 */

static IvraCallChain *
SwitchChain(IvraRuntimeState *rs, ExecEnv *env, int make)
{
    IvraCallChain *chain = rs->chain;
    if (chain->hPtr != nullptr && chain->depth == 0 && chain->busy == 0) {
	ReleaseChain(rs, chain);
    }
    if (env->corPtr == nullptr) {
	chain = &rs->mainChain;
	chain->env = env;
    } else {
	int isNew = 0;
	Tcl_HashEntry *h = make
		? Tcl_CreateHashEntry(&rs->coroutineChains,
			reinterpret_cast<char *>(env), &isNew)
		: Tcl_FindHashEntry(&rs->coroutineChains,
			reinterpret_cast<char *>(env));
	if (h == nullptr) {
	    return nullptr;
	}
	if (isNew) {
	    chain = static_cast<IvraCallChain *>(
		    IvraAlloc(sizeof(IvraCallChain)));
	    chain->top = &rs->sentinel;
	    chain->env = env;
	    chain->hPtr = h;
	    Tcl_SetHashValue(h, chain);
	}
	chain = static_cast<IvraCallChain *>(Tcl_GetHashValue(h));
    }
    rs->chain = chain;
    return chain;
}

static inline IvraCallChain *
FindChain(IvraRuntimeState *rs, Tcl_Interp *interp, int make)
{
    ExecEnv *env = reinterpret_cast<Interp *>(interp)->execEnvPtr;
    if (rs->chain->env == env) {
	return rs->chain;
    }
    return SwitchChain(rs, env, make);
}

/*
 * What the call-stack lookups give once the runtime state is gone (self,
 * next or my renamed out of ::ivra before it was deleted): no method.
 */
static IvraCallStackEntry noEntry;

/*
 *----------------------------------------------------------------------
 *
 * IvraTopCallStackEntry --
 *
 *	The newest entry of the running chain, or the sentinel.
 *
 *----------------------------------------------------------------------
 */

IvraCallStackEntry *
IvraTopCallStackEntry(Tcl_Interp *interp)
{
    IvraRuntimeState *rs = IvraState(interp);
    if (rs == nullptr) {
	return &noEntry;		/* the object system was taken down */
    }
    IvraCallChain *chain = FindChain(rs, interp, 0);
    return chain != nullptr ? chain->top : &rs->sentinel;
}

/*
 *----------------------------------------------------------------------
 *
 * NextBlock --
 *
 *	Moves the chain's free slot to the next block, made when the chain
 *	never reached so deep before.
 *
 *----------------------------------------------------------------------
 */

static void
NextBlock(IvraCallChain *chain)
{
    IvraStackBlock *b = chain->block != nullptr ? chain->block->newer
	    : nullptr;
    if (b == nullptr) {
	b = static_cast<IvraStackBlock *>(IvraAlloc(sizeof(IvraStackBlock)));
	b->older = chain->block;
	if (chain->block != nullptr) {
	    chain->block->newer = b;
	}
    }
    chain->block = b;
    chain->next = b->entries;
}

/*
 *----------------------------------------------------------------------
 *
 * PushEntry, IvraPushCallStackEntry --
 *
 *	Pushes an entry on the running chain; the caller pops it
 *	(IvraPopCallStackEntry, or the end of a method body). In line in
 *	the invocation of a method, which pushes one per call.
 *
 *----------------------------------------------------------------------
 */

[[gnu::always_inline]] static inline IvraCallStackEntry *
PushEntry(Tcl_Interp *interp, IvraRuntimeState *rs, IvraObject *obj,
	IvraClass *cls, Tcl_Command cmd, Tcl_Obj *methodName, int objc,
	Tcl_Obj *const objv[], int isFilter, int isMixin)
{
    IvraCallChain *chain = FindChain(rs, interp, 1);
    if (chain->depth >= IVRA_STACK_SIZE - 1) {
	/* The error code of Tcl's own nesting limit, which usually comes first. */
	Tcl_SetObjResult(interp, Tcl_NewStringObj(
		"too many nested calls to Tcl_EvalObj (infinite loop?)", -1));
	Tcl_SetErrorCode(interp, "TCL", "LIMIT", "STACK",
		static_cast<char *>(nullptr));
	return nullptr;
    }
    if (chain->block == nullptr
	    || chain->next == chain->block->entries + IVRA_STACK_BLOCK) {
	NextBlock(chain);
    }
    IvraCallStackEntry *e = chain->next++;
    e->self = obj;
    e->cls = cls;
    if (cls != nullptr) {
	IvraRetainObject(&cls->object);	/* released by EndEntry */
    }
    e->cmdToken = cmd;
    e->methodName = methodName;
    if (methodName != nullptr) {
	Tcl_IncrRefCount(methodName);	/* released by EndEntry */
    }
    e->deferredCmd = nullptr;
    e->objc = objc;
    e->objv = objv;
    e->filterStackEntry = nullptr;
    e->framePtr = nullptr;
    if (isFilter) {
	e->frameType = IVRA_FRAME_ACTIVE_FILTER;
	e->filterStackEntry = obj->filterStackTop;
    } else {
	e->frameType = isMixin ? IVRA_FRAME_MIXIN : IVRA_FRAME_PLAIN;
    }
    e->below = chain->top;
    e->chain = chain;
    e->dispatchEnd.nameObj = nullptr;
    chain->top = e;
    chain->depth++;
    chain->frameCache = nullptr;
    return e;
}

IvraCallStackEntry *
IvraPushCallStackEntry(Tcl_Interp *interp, IvraObject *obj, IvraClass *cls,
	Tcl_Command cmd, Tcl_Obj *methodName, int objc,
	Tcl_Obj *const objv[], int isFilter, int isMixin)
{
    return PushEntry(interp, IvraState(interp), obj, cls, cmd, methodName,
	    objc, objv, isFilter, isMixin);
}

/*
 *----------------------------------------------------------------------
 *
 * FinishDeferredDestroy --
 *
 *	Drops the hold of an ended entry on an object destroyed while the
 *	method ran, and deletes the object's command unless another of its
 *	methods still runs, in this chain or another.
 *
 *----------------------------------------------------------------------
 */

static void
FinishDeferredDestroy(Tcl_Interp *interp, IvraRuntimeState *rs,
	IvraCallStackEntry *e, IvraObject *obj)
{
    IvraReleaseCommand(reinterpret_cast<Command *>(e->deferredCmd));
    e->deferredCmd = nullptr;
    if (IvraAnyCallStackEntry(rs, [obj](IvraCallStackEntry *p) {
	return p->self == obj;
    })) {
	return;
    }
    IvraDeleteCommandOf(interp, obj);
}

/*
 *----------------------------------------------------------------------
 *
 * DropEndedEntries --
 *
 *	Takes the ended entries off the top of the chain; a coroutine's
 *	chain that is left empty goes, unless it is the cached one or an
 *	entry of it is still being ended further out.
 *
 *----------------------------------------------------------------------
 */

static void
DropEndedEntries(IvraRuntimeState *rs, IvraCallChain *chain)
{
    while (chain->top->below != nullptr && chain->top->self == nullptr) {
	IvraCallStackEntry *e = chain->top;
	chain->top = e->below;
	chain->depth--;
	chain->next = e;
	if (e == chain->block->entries && chain->block->older != nullptr) {
	    chain->block = chain->block->older;
	    chain->next = chain->block->entries + IVRA_STACK_BLOCK;
	}
    }
    chain->frameCache = nullptr;
    if (chain->depth == 0 && chain->busy == 0 && chain->hPtr != nullptr
	    && rs->chain != chain) {
	ReleaseChain(rs, chain);
    }
}

/*
 *----------------------------------------------------------------------
 *
 * EndEntry, IvraPopCallStackEntry --
 *
 *	End the call of an entry. The entries of a chain end in the order
 *	they began; one that is ended out of turn (by the shutdown) is only
 *	marked (self cleared, so that readers pass it by) and dropped when
 *	the entries above it have gone. An object destroyed while this
 *	method ran has its record phase now, unless another of its methods
 *	still runs. The entry's hold on the method's class goes with it: a
 *	class destroyed while one of its methods ran is freed now.
 *
 *----------------------------------------------------------------------
 */

static inline void
EndEntry(Tcl_Interp *interp, IvraRuntimeState *rs, IvraCallStackEntry *e)
{
    if (e->self == nullptr) {
	return;				/* the sentinel, or already ended */
    }
    IvraObject *obj = e->self;
    IvraClass *cls = e->cls;
    IvraCallChain *chain = e->chain;
    e->self = nullptr;
    e->cls = nullptr;
    if (e->methodName != nullptr) {
	Tcl_DecrRefCount(e->methodName);
	e->methodName = nullptr;
    }
    if (e->deferredCmd != nullptr) {
	chain->busy++;
	FinishDeferredDestroy(interp, rs, e, obj);
	chain->busy--;
    }
    if (cls != nullptr) {
	IvraReleaseObject(&cls->object);
    }
    /*
     * The common case, without a call: the top goes, over a live entry
     * or leaving a chain that stays, in the same block.
     */
    if (chain->top == e && (e != chain->block->entries
	    || chain->block->older == nullptr)
	    && (e->below->self != nullptr || (e->below == &rs->sentinel
		    && (chain == &rs->mainChain || chain == rs->chain)))) {
	chain->top = e->below;
	chain->depth--;
	chain->next = e;
	chain->frameCache = nullptr;
	return;
    }
    /* The record phase may have pushed and popped entries itself. */
    DropEndedEntries(rs, chain);
}

void
IvraPopCallStackEntry(Tcl_Interp *interp, IvraCallStackEntry *e)
{
    EndEntry(interp, IvraState(interp), e);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraEndCallStack --
 *
 *	Ends every entry of every chain, newest first in each.
 *
 *----------------------------------------------------------------------
 */

void
IvraEndCallStack(Tcl_Interp *interp)
{
    IvraRuntimeState *rs;
    IvraCallStackEntry *live = nullptr;
    auto findLive = [&live](IvraCallStackEntry *e) {
	live = e;
	return e->self != nullptr;
    };
    while ((rs = IvraState(interp)) != nullptr
	    && IvraAnyCallStackEntry(rs, findLive)) {
	EndEntry(interp, rs, live);	/* may run scripts */
    }
}

/*
 *----------------------------------------------------------------------
 *
 * LiveEntry --
 *
 *	The first entry from e down whose method has not ended.
 *
 *----------------------------------------------------------------------
 */

static inline IvraCallStackEntry *
LiveEntry(IvraCallStackEntry *e)
{
    while (e->below != nullptr && e->self == nullptr) {
	e = e->below;
    }
    return e;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraCurrentCallStackEntry --
 *
 *	The entry of the current variable frame: the top live entry, moved
 *	below the entries whose frames lie above the variable frame on the
 *	frame chain (frames an uplevel skips, and the frames of filters a
 *	call was passed over). Those frames have higher levels than the
 *	variable frame. An object's variable context installed by the core
 *	is no frame of the chain and moves nothing. Cached until the stack
 *	or the frames change.
 *
 *----------------------------------------------------------------------
 */

IvraCallStackEntry *
IvraCurrentCallStackEntry(Tcl_Interp *interp)
{
    IvraRuntimeState *rs = IvraState(interp);
    if (rs == nullptr) {
	return &noEntry;		/* self, next, my kept past the end */
    }
    Interp *iPtr = reinterpret_cast<Interp *>(interp);
    IvraCallChain *chain = FindChain(rs, interp, 0);
    if (chain == nullptr) {
	return &rs->sentinel;		/* no method in this coroutine */
    }

    IvraCallStackEntry *e = chain->top;
    /* Called from the running method's own body: its entry is the top. */
    if (e->framePtr != nullptr && e->framePtr == iPtr->varFramePtr
	    && e->framePtr == iPtr->framePtr && e->self != nullptr) {
	return e;
    }
    if (chain->frameCache != nullptr
	    && chain->cacheFramePtr == iPtr->framePtr
	    && chain->cacheVarFramePtr == iPtr->varFramePtr) {
	return chain->frameCache;
    }
    e = LiveEntry(e);
    CallFrame *varFrame = iPtr->varFramePtr;
    if (varFrame != nullptr && (varFrame->callerPtr != nullptr
	    || varFrame == iPtr->rootFramePtr)) {
	for (CallFrame *f = iPtr->framePtr; f != nullptr && f != varFrame
		&& f->level > varFrame->level; f = f->callerPtr) {
	    if (e->below != nullptr && e->framePtr == f) {
		e = LiveEntry(e->below);
	    }
	}
    }
    chain->frameCache = e;
    chain->cacheFramePtr = iPtr->framePtr;
    chain->cacheVarFramePtr = iPtr->varFramePtr;
    return e;
}

IvraObject *
IvraCurrentSelf(Tcl_Interp *interp)
{
    return IvraCurrentCallStackEntry(interp)->self;
}

/*
 *----------------------------------------------------------------------
 *
 * MethodErrorProc --
 *
 *	The error-info line of a failing method body, as Tcl writes it for
 *	procedures. It names the method whose body failed, read from the
 *	procedure of the frame (still the current one): the first word of the
 *	call is the intercepted method's for a filter, and "next" for a
 *	method reached by next with words. A method deleted meanwhile has no
 *	name left; the first word stands in.
 *
 *----------------------------------------------------------------------
 */

static void
MethodErrorProc(Tcl_Interp *interp, Tcl_Obj *procNameObj)
{
    Proc *procPtr = reinterpret_cast<Interp *>(interp)->varFramePtr->procPtr;
    Command *cmdPtr = procPtr ? procPtr->cmdPtr : nullptr;
    int len;
    const char *name;
    if (cmdPtr != nullptr && cmdPtr->hPtr != nullptr) {
	name = static_cast<const char *>(
		Tcl_GetHashKey(cmdPtr->hPtr->tablePtr, cmdPtr->hPtr));
	len = static_cast<int>(std::strlen(name));
    } else {
	name = Tcl_GetStringFromObj(procNameObj, &len);
    }
    int overflow = len > 60;
    Tcl_AppendObjToErrorInfo(interp, Tcl_ObjPrintf(
	    "\n    (procedure \"%.*s%s\" line %d)", overflow ? 60 : len, name,
	    overflow ? "..." : "", Tcl_GetErrorLine(interp)));
}

static inline int
ChecksOn(IvraObject *obj, unsigned short mask)
{
    return obj->extras != nullptr && (obj->extras->checkFlags & mask);
}

/*
 *----------------------------------------------------------------------
 *
 * FinishDispatch --
 *
 *	The steps after a method call of any kind: the error-trace line,
 *	the filter and mixin stack entries, the references taken for the
 *	call.
 *
 *----------------------------------------------------------------------
 */

static inline int
FinishDispatch(Tcl_Interp *interp, IvraObject *obj, Tcl_Obj *nameObj,
	IvraClass *cls, Tcl_Obj *calledName, int pushed, int result)
{
    if (result == TCL_ERROR) {
	IvraErrInProc(interp, nameObj, cls ? cls->object.nameObj : nullptr,
		TclGetString(calledName));
    }
    if (pushed && obj->liveInterp != nullptr) {
	IvraEndIntercept(interp, obj, pushed);
    }
    Tcl_DecrRefCount(calledName);
    Tcl_DecrRefCount(nameObj);
    if (cls != nullptr) {
	IvraReleaseObject(&cls->object);
    }
    IvraReleaseObject(obj);
    return result;
}

/*
 *----------------------------------------------------------------------
 *
 * DispatchDone, ScheduleDispatchDone --
 *
 *	FinishDispatch as an NR callback, for a dispatch whose method does
 *	not get to its body (nesting limit, a guard that fails, a failing
 *	pre-condition): a false guard is normal operation, so the dispatch's
 *	end goes into the callback's own words instead of a record. Its
 *	filter and mixin bits ride in the low bits of the called name, which
 *	the alignment of values leaves clear. A body that runs ends the
 *	dispatch from its call-stack entry instead (ProcMethodDone).
 *
 *----------------------------------------------------------------------
 */

constexpr uintptr_t PUSHED_BITS = IVRA_PUSHED_FILTER | IVRA_PUSHED_MIXIN;
static_assert(PUSHED_BITS < alignof(Tcl_Obj),
	"the pushed bits fit below a value's alignment");

static int
DispatchDone(ClientData data[], Tcl_Interp *interp, int result)
{
    uintptr_t tagged = reinterpret_cast<uintptr_t>(data[3]);
    return FinishDispatch(interp, static_cast<IvraObject *>(data[0]),
	    static_cast<Tcl_Obj *>(data[2]), static_cast<IvraClass *>(data[1]),
	    reinterpret_cast<Tcl_Obj *>(tagged & ~PUSHED_BITS),
	    static_cast<int>(tagged & PUSHED_BITS), result);
}

static void
ScheduleDispatchDone(Tcl_Interp *interp, IvraObject *obj, IvraClass *cls,
	const IvraDispatchEnd *end)
{
    uintptr_t tagged = reinterpret_cast<uintptr_t>(end->calledName)
	    | static_cast<uintptr_t>(end->pushed);
    Tcl_NRAddCallback(interp, DispatchDone, obj, cls, end->nameObj,
	    reinterpret_cast<ClientData>(tagged));
}

/*
 *----------------------------------------------------------------------
 *
 * ProcMethodDone --
 *
 *	After a Tcl-procedure method body: break propagation, post-conditions,
 *	popping the entry (which finishes a deferred destruction), and the
 *	reference on the method command that kept it alive for its frame
 *	(a method may redefine or delete itself while it runs); then, for a
 *	method the dispatcher called, the end of the dispatch.
 *
 *----------------------------------------------------------------------
 */

static int
ProcMethodDone(ClientData data[], Tcl_Interp *interp, int result)
{
    IvraObject *obj = static_cast<IvraObject *>(data[0]);
    IvraClass *cls = static_cast<IvraClass *>(data[1]);
    Command *methodPtr = static_cast<Command *>(data[2]);
    IvraCallStackEntry *entry = static_cast<IvraCallStackEntry *>(data[3]);
    IvraRuntimeState *rs = IvraState(interp);

    if (entry->outermost && rs->pendingBreak == TCL_BREAK) {
	result = TCL_BREAK;
    } else if (result == TCL_BREAK && rs->pendingBreak == 0) {
	rs->pendingBreak = TCL_BREAK;
    }
    /* The body's frame is gone; the post-conditions still belong to it. */
    entry->framePtr = nullptr;
    int destroyed = entry->deferredCmd != nullptr;
    if (!destroyed && obj->liveInterp != nullptr
	    && entry->methodName != nullptr && ChecksOn(obj, IVRA_CHECK_ALL)
	    && IvraCheckMethodConditions(interp, obj, cls,
		    TclGetString(entry->methodName), IVRA_CHECK_POST)
		== TCL_ERROR) {
	result = TCL_ERROR;
    }
    IvraDispatchEnd end = entry->dispatchEnd;
    EndEntry(interp, rs, entry);
    IvraReleaseCommand(methodPtr);
    if (end.nameObj != nullptr) {
	return FinishDispatch(interp, obj, end.nameObj, cls, end.calledName,
		end.pushed, result);
    }
    return result;
}

/*
 *----------------------------------------------------------------------
 *
 * BytecodeCurrent --
 *
 *	Whether the procedure's body holds bytecode that is still valid for
 *	this interpreter and namespace: the conditions under which Tcl's own
 *	procedure call skips the compiler.
 *
 *----------------------------------------------------------------------
 */

static inline int
BytecodeCurrent(Interp *iPtr, Proc *procPtr)
{
    static const Tcl_ObjType *const byteCodeType =
	    Tcl_GetObjType("bytecode");
    Tcl_Obj *bodyPtr = procPtr->bodyPtr;
    if (byteCodeType == nullptr || bodyPtr->typePtr != byteCodeType) {
	return 0;
    }
    ByteCode *codePtr = static_cast<ByteCode *>(
	    bodyPtr->internalRep.twoPtrValue.ptr1);
    Namespace *nsPtr = procPtr->cmdPtr->nsPtr;
    return reinterpret_cast<Interp *>(*codePtr->interpHandle) == iPtr
	    && codePtr->compileEpoch == iPtr->compileEpoch
	    && codePtr->nsPtr == nsPtr
	    && codePtr->nsEpoch == nsPtr->resolverEpoch
	    && codePtr->procPtr == procPtr;
}

/*
 *----------------------------------------------------------------------
 *
 * InvokeResolvedMethod --
 *
 *	Runs one resolved method. A compiled method is called at once; a Tcl
 *	procedure gets a call-stack entry and its body is scheduled on the NR
 *	engine, so this must run inside an NR command procedure (or under
 *	Tcl_NRCallObjProc). Whether the object was destroyed meanwhile shows
 *	afterwards in its cleared liveInterp. A dispatch's end handed over in
 *	the runtime state (only for a procedure) is taken at once, so that
 *	the calls made on the way do not see it, and finished after the
 *	method in every case.
 *
 *----------------------------------------------------------------------
 */

[[gnu::always_inline]] static inline int
InvokeResolvedMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[], Tcl_Command cmd, IvraObject *obj,
	IvraClass *cls, Tcl_Obj *methodName, int isFilter, int isMixin)
{
    IvraRuntimeState *rs = IvraState(interp);
    Interp *iPtr = reinterpret_cast<Interp *>(interp);
    Command *cmdPtr = reinterpret_cast<Command *>(cmd);
    Proc *procPtr = MethodProc(rs, cmdPtr);
    int result;

    if (procPtr == nullptr) {
	/* The name may belong to a filter order that a check rebuilds. */
	IvraObjRef keepName(methodName);
	if (obj->liveInterp != nullptr && ChecksOn(obj, IVRA_CHECK_INVARIANTS)
		&& IvraCheckInvariants(interp, obj, TclGetString(methodName))
		    == TCL_ERROR) {
	    return TCL_ERROR;
	}
	rs->destroyedInCommand = 0;
	result = cmdPtr->objProc(cd, interp, objc, objv);
	if (rs->destroyedInCommand) {
	    return result;
	}
	if (ChecksOn(obj, IVRA_CHECK_INVARIANTS)
		&& IvraCheckInvariants(interp, obj, TclGetString(methodName))
		    == TCL_ERROR) {
	    return TCL_ERROR;
	}
	return result;
    }

    IvraDispatchEnd *end = rs->dispatchEnd;
    rs->dispatchEnd = nullptr;
    IvraCallStackEntry *entry = PushEntry(interp, rs, obj, cls, cmd,
	    methodName, objc, objv, isFilter, isMixin);
    if (entry == nullptr) {
	if (end != nullptr) {
	    ScheduleDispatchDone(interp, obj, cls, end);
	}
	return TCL_ERROR;
    }
    if (isFilter) {
	result = IvraRunFilterGuard(interp, obj, cmd);
	if (result != TCL_OK) {
	    /* The guard may have rebuilt the filter order holding the name. */
	    IvraObjRef keepName(methodName);
	    IvraPopCallStackEntry(interp, entry);
	    if (end != nullptr) {
		ScheduleDispatchDone(interp, obj, cls, end);
	    }
	    if (result == TCL_ERROR) {
		return TCL_ERROR;
	    }
	    return IvraNextMethodCall(interp, obj, cls, cmd, methodName, objc,
		    objv);
	}
    }
    if (obj->liveInterp != nullptr && !(obj->flags & OBJ_DESTROY_SENT)
	    && ChecksOn(obj, IVRA_CHECK_ALL)
	    && IvraCheckMethodConditions(interp, obj, cls,
		    TclGetString(methodName), IVRA_CHECK_PRE)
		== TCL_ERROR) {
	IvraPopCallStackEntry(interp, entry);
	if (end != nullptr) {
	    ScheduleDispatchDone(interp, obj, cls, end);
	}
	return TCL_ERROR;
    }
    if (end != nullptr) {
	entry->dispatchEnd = *end;
    }

    entry->outermost = iPtr->numLevels <= 2;
    if (entry->outermost) {
	rs->pendingBreak = 0;
    }
    IvraHoldCommand(cmdPtr);
    Tcl_NRAddCallback(interp, ProcMethodDone, obj, cls, cmdPtr, entry);

    if (!BytecodeCurrent(iPtr, procPtr)) {
	result = TclProcCompileProc(interp, procPtr, procPtr->bodyPtr,
		procPtr->cmdPtr->nsPtr, "body of method",
		TclGetString(entry->methodName));
	if (result != TCL_OK) {
	    return result;
	}
    }
    /* The body runs with the caller's namespace as current namespace. */
    CallFrame *framePtr = static_cast<CallFrame *>(
	    TclStackAlloc(interp, sizeof(CallFrame)));
    (void) Tcl_PushCallFrame(interp, reinterpret_cast<Tcl_CallFrame *>(framePtr),
	    reinterpret_cast<Tcl_Namespace *>(iPtr->varFramePtr->nsPtr),
	    FRAME_IS_PROC);
    framePtr->objc = objc;
    framePtr->objv = objv;
    framePtr->procPtr = procPtr;
    entry->framePtr = framePtr;
    return TclNRInterpProcCore(interp, objv[0], 1, MethodErrorProc);
}

/*
 *----------------------------------------------------------------------
 *
 * RunExecTraces --
 *
 *	Runs the execution traces of one kind (enter or leave) of a method
 *	command over the words the method gets, the text of the words as the
 *	command; a failure is noted in the error information as Tcl notes
 *	the failure of a trace.
 *
 *----------------------------------------------------------------------
 */

static int
RunExecTraces(Tcl_Interp *interp, Command *cmdPtr, Tcl_Obj *words,
	int code, int traceFlags, const char *which)
{
    int length, objc;
    Tcl_Obj **objv;
    const char *command = Tcl_GetStringFromObj(words, &length);
    (void) Tcl_ListObjGetElements(nullptr, words, &objc, &objv);
    int traceCode = TclCheckExecutionTraces(interp, command, length, cmdPtr,
	    code, traceFlags, objc, objv);
    if (traceCode == TCL_ERROR) {
	Tcl_Obj *info = Tcl_ObjPrintf("\n    (%s trace on \"", which);
	Tcl_AppendLimitedToObj(info, command, length, 55, "...");
	Tcl_AppendToObj(info, "\")", 2);
	Tcl_AppendObjToErrorInfo(interp, info);
	reinterpret_cast<Interp *>(interp)->flags |= ERR_ALREADY_LOGGED;
    }
    return traceCode;
}

/*
 *----------------------------------------------------------------------
 *
 * TracedMethodLeave --
 *
 *	NR callback after a method whose command has execution traces: its
 *	leave traces, which see the method's code and result; a failing
 *	trace's code replaces the method's.
 *
 *----------------------------------------------------------------------
 */

static int
TracedMethodLeave(ClientData data[], Tcl_Interp *interp, int result)
{
    Command *cmdPtr = static_cast<Command *>(data[0]);
    Tcl_Obj *words = static_cast<Tcl_Obj *>(data[1]);
    int traceCode = TCL_OK;
    if ((cmdPtr->flags & (CMD_IS_DELETED | CMD_HAS_EXEC_TRACES))
	    == CMD_HAS_EXEC_TRACES) {
	traceCode = RunExecTraces(interp, cmdPtr, words, result,
		TCL_TRACE_LEAVE_EXEC, "leave");
    }
    IvraReleaseCommand(cmdPtr);
    Tcl_DecrRefCount(words);
    return traceCode != TCL_OK ? traceCode : result;
}

/*
 *----------------------------------------------------------------------
 *
 * InvokeTracedMethod --
 *
 *	A method whose command has execution traces (trace add execution),
 *	which Tcl runs only for the commands it calls itself: the enter
 *	traces first, then the method as without traces, then the leave
 *	traces. The words are copied: those of a compiled method are gone
 *	by the time the leave traces run. An enter trace that deletes or
 *	renames the method leaves nothing to call: IVRA METHOD TRACE; one
 *	that destroys, renames or moves the object leaves a released record,
 *	on which no method may start: IVRA DESTROYED.
 *
 *----------------------------------------------------------------------
 */

static int
InvokeTracedMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[], Tcl_Command cmd, IvraObject *obj,
	IvraClass *cls, Tcl_Obj *methodName, int isFilter, int isMixin)
{
    IvraRuntimeState *rs = IvraState(interp);
    Command *cmdPtr = reinterpret_cast<Command *>(cmd);
    IvraDispatchEnd *end = rs->dispatchEnd;
    rs->dispatchEnd = nullptr;		/* not for the traces' own calls */
    Tcl_Obj *words = Tcl_NewListObj(objc, objv);
    Tcl_IncrRefCount(words);
    IvraHoldCommand(cmdPtr);
    int epoch = cmdPtr->cmdEpoch;
    int code = RunExecTraces(interp, cmdPtr, words, TCL_OK,
	    TCL_TRACE_ENTER_EXEC, "enter");
    if (code == TCL_OK && (cmdPtr->cmdEpoch != epoch
	    || (cmdPtr->flags & CMD_IS_DELETED))) {
	const char *name = TclGetString(methodName);
	Tcl_SetObjResult(interp, Tcl_ObjPrintf("can't call method \"%s\": "
		"an enter trace deleted or renamed it", name));
	Tcl_SetErrorCode(interp, "IVRA", "METHOD", "TRACE", name,
		static_cast<char *>(nullptr));
	code = TCL_ERROR;
    } else if (code == TCL_OK && obj->liveInterp == nullptr) {
	IvraObjRef action(Tcl_ObjPrintf("call method \"%s\"",
		TclGetString(methodName)));
	code = IvraDestroyedError(interp, TclGetString(action.get()),
		obj->nameObj, "was destroyed by an enter trace");
    }
    if (code != TCL_OK) {
	IvraReleaseCommand(cmdPtr);
	Tcl_DecrRefCount(words);
	if (end != nullptr) {
	    ScheduleDispatchDone(interp, obj, cls, end);
	}
	return code;
    }
    Tcl_NRAddCallback(interp, TracedMethodLeave, cmdPtr, words, nullptr,
	    nullptr);
    rs->dispatchEnd = end;
    return InvokeResolvedMethod(cd, interp, objc, objv, cmd, obj, cls,
	    methodName, isFilter, isMixin);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraInvokeMethodCommand --
 *
 *	Runs one resolved method (InvokeResolvedMethod), through its
 *	execution traces when its command has any.
 *
 *----------------------------------------------------------------------
 */

int
IvraInvokeMethodCommand(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[], Tcl_Command cmd, IvraObject *obj,
	IvraClass *cls, Tcl_Obj *methodName, int isFilter, int isMixin)
{
    if (reinterpret_cast<Command *>(cmd)->flags & CMD_HAS_EXEC_TRACES) {
	return InvokeTracedMethod(cd, interp, objc, objv, cmd, obj, cls,
		methodName, isFilter, isMixin);
    }
    return InvokeResolvedMethod(cd, interp, objc, objv, cmd, obj, cls,
	    methodName, isFilter, isMixin);
}

/*
 *----------------------------------------------------------------------
 *
 * FreeStackWords --
 *
 *	NR callback: releases a word vector taken from Tcl's execution stack.
 *
 *----------------------------------------------------------------------
 */

static int
FreeStackWords(ClientData data[], Tcl_Interp *interp, int result)
{
    TclStackFree(interp, data[0]);
    return result;
}

/*
 *----------------------------------------------------------------------
 *
 * WordsWithCommand --
 *
 *	A copy of the words on Tcl's execution stack, its first word the
 *	object's command word; the caller releases it with TclStackFree.
 *
 *----------------------------------------------------------------------
 */

static Tcl_Obj **
WordsWithCommand(Tcl_Interp *interp, Tcl_Obj *cmdWord, int objc,
	Tcl_Obj *const objv[])
{
    Tcl_Obj **words = static_cast<Tcl_Obj **>(
	    TclStackAlloc(interp, sizeof(Tcl_Obj *) * objc));
    words[0] = cmdWord;
    std::memcpy(words + 1, objv + 1, sizeof(Tcl_Obj *) * (objc - 1));
    return words;
}

/*
 *----------------------------------------------------------------------
 *
 * CallInstvar --
 *
 *	instvar, the most frequent method of all, called without the
 *	bookkeeping of other compiled methods: it evaluates no script, so
 *	neither the object nor the class can go away while it runs.
 *
 *----------------------------------------------------------------------
 */

static int
CallInstvar(IvraObject *obj, Tcl_Interp *interp, IvraClass *cls, int objc,
	Tcl_Obj *const objv[])
{
    int result = IvraInstvarMethod(obj, interp, objc - 1, objv + 1);
    if (result == TCL_ERROR) {
	IvraErrInProc(interp, obj->nameObj, cls ? cls->object.nameObj
		: nullptr, TclGetString(objv[1]));
    }
    return result;
}

/*
 *----------------------------------------------------------------------
 *
 * RunsInstvarAtOnce, IvraPlainInstvar --
 *
 *	Whether the method found for a call on obj is the built-in instvar,
 *	untraced, which the dispatcher then calls at once (CallInstvar). For
 *	IvraPlainInstvar the method is looked up as a dispatch of the name
 *	would, and the object must have no filters or mixins, nor orders
 *	still to compute: then a dispatch of instvar runs that and nothing
 *	else. It changes nothing but the name's lookup cache.
 *
 *----------------------------------------------------------------------
 */

static inline bool
RunsInstvarAtOnce(IvraObject *obj, Command *cmdPtr)
{
    return cmdPtr != nullptr && cmdPtr->objProc == IvraInstvarMethod
	    && cmdPtr->objClientData == nullptr
	    && !(cmdPtr->flags & CMD_HAS_EXEC_TRACES)
	    && !ChecksOn(obj, IVRA_CHECK_INVARIANTS);
}

int
IvraPlainInstvar(IvraObject *obj, Tcl_Obj *nameObj)
{
    if ((obj->flags & (OBJ_FILTERS_COMPUTED | OBJ_MIXINS_COMPUTED
	    | OBJ_HAS_FILTERS | OBJ_HAS_MIXINS))
	    != (OBJ_FILTERS_COMPUTED | OBJ_MIXINS_COMPUTED)) {
	return 0;
    }
    IvraClass *cls;
    return RunsInstvarAtOnce(obj, reinterpret_cast<Command *>(
	    LookupMethod(obj, nameObj, &cls)));
}

/*
 *----------------------------------------------------------------------
 *
 * DispatchMethod --
 *
 *	Resolves and invokes the method objv[1]; IVRA_NO_METHOD (without
 *	invoking anything) when there is none. objv[0] stands where the
 *	object's command word goes; the word itself is cmdWord. They differ
 *	for my, which passes its own words on: the word vector is copied
 *	only for the few methods that receive the command word.
 *
 *----------------------------------------------------------------------
 */

static int
DispatchMethod(IvraObject *obj, Tcl_Interp *interp, Tcl_Obj *cmdWord,
	int objc, Tcl_Obj *const objv[], int flags)
{
    IvraResolution res = {nullptr, nullptr, objv[1], 0, 0, 0};

    if (!(obj->flags & OBJ_FILTERS_COMPUTED)) {
	IvraUpdateFilterOrder(interp, obj);
    }
    if (!(obj->flags & OBJ_MIXINS_COMPUTED)) {
	IvraUpdateMixinOrder(interp, obj);
    }
    if (obj->flags & (OBJ_HAS_FILTERS | OBJ_HAS_MIXINS)) {
	if (objv[0] != cmdWord) {
	    Tcl_Obj **words = WordsWithCommand(interp, cmdWord, objc, objv);
	    Tcl_NRAddCallback(interp, FreeStackWords, words, nullptr,
		    nullptr, nullptr);
	    objv = words;
	}
	IvraResolveIntercepted(interp, obj, objc, objv, flags, &res);
    }
    if (res.cmd == nullptr) {
	res.cmd = LookupMethod(obj, objv[1], &res.cls);
    }
    Command *cmdPtr = reinterpret_cast<Command *>(res.cmd);
    if (res.pushed == 0 && RunsInstvarAtOnce(obj, cmdPtr)) {
	return CallInstvar(obj, interp, res.cls, objc, objv);
    }
    if (cmdPtr == nullptr || cmdPtr->objProc == nullptr) {
	if (res.pushed) {
	    IvraEndIntercept(interp, obj, res.pushed);
	}
	if ((obj->flags & OBJ_IS_CLASS) && (flags & DISPATCH_NO_CLASS_UNKNOWN)) {
	    Tcl_AppendResult(interp, TclGetString(cmdWord),
		    ": unable to dispatch method '", TclGetString(res.calledName),
		    "'", static_cast<char *>(nullptr));
	    return TCL_ERROR;
	}
	return IVRA_NO_METHOD;
    }

    /* The calling convention follows from the command. */
    IvraRuntimeState *rs = IvraState(interp);
    Proc *procPtr = MethodProc(rs, cmdPtr);
    ClientData cd = cmdPtr->objClientData;
    int n = objc - 1;
    Tcl_Obj *const *v = objv + 1;
    Tcl_Obj **copy = nullptr;
    if (cd == nullptr) {
	cd = obj;
    } else if (procPtr == nullptr) {
	/* All the words; such a command runs to completion right here. */
	n = objc;
	v = objv;
	if (objv[0] != cmdWord) {
	    v = copy = WordsWithCommand(interp, cmdWord, objc, objv);
	}
    }

    /* The object or the method's class may go away during the call. */
    Tcl_Obj *nameObj = obj->nameObj;
    Tcl_IncrRefCount(nameObj);
    Tcl_IncrRefCount(res.calledName);
    IvraRetainObject(obj);
    if (res.cls != nullptr) {
	IvraRetainObject(&res.cls->object);
    }
    if (procPtr != nullptr) {
	IvraDispatchEnd end = {nameObj, res.calledName, res.pushed};
	rs->dispatchEnd = &end;
	return IvraInvokeMethodCommand(cd, interp, n, v, res.cmd, obj,
		res.cls, res.calledName, res.isFilter, res.isMixin);
    }
    int result = IvraInvokeMethodCommand(cd, interp, n, v, res.cmd, obj,
	    res.cls, res.calledName, res.isFilter, res.isMixin);
    if (copy != nullptr) {
	TclStackFree(interp, copy);
    }
    return FinishDispatch(interp, obj, nameObj, res.cls, res.calledName,
	    res.pushed, result);
}

/*
 *----------------------------------------------------------------------
 *
 * UnknownDone --
 *
 *	After the retry through "unknown": frees its word vector and turns a
 *	second miss into the dispatch error.
 *
 *----------------------------------------------------------------------
 */

static int
UnknownDone(ClientData data[], Tcl_Interp *interp, int result)
{
    Tcl_Obj **words = static_cast<Tcl_Obj **>(data[0]);
    if (result == IVRA_NO_METHOD) {
	Tcl_ResetResult(interp);
	Tcl_AppendResult(interp, TclGetString(words[0]),
		": unable to dispatch method '", TclGetString(words[2]), "'",
		static_cast<char *>(nullptr));
	result = TCL_ERROR;
    }
    ckfree(words);
    return result;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraDispatchAs, IvraDispatchObjectCall --
 *
 *	objv[1] is the method. objv[0] stands in for the object's command
 *	word cmdWord (IvraDispatchAs), or is that word. A miss is retried as
 *	"unknown" with the method name as first argument.
 *
 *----------------------------------------------------------------------
 */

int
IvraDispatchAs(IvraObject *obj, Tcl_Interp *interp, Tcl_Obj *cmdWord,
	int objc, Tcl_Obj *const objv[], int flags)
{
    if (objc < 2) {
	Tcl_SetObjResult(interp, obj->nameObj);
	return TCL_OK;
    }
    int result = DispatchMethod(obj, interp, cmdWord, objc, objv, flags);
    if (result != IVRA_NO_METHOD) {
	return result;
    }
    Tcl_Obj **words = static_cast<Tcl_Obj **>(
	    ckalloc(sizeof(Tcl_Obj *) * (objc + 1)));
    words[0] = cmdWord;
    words[1] = IvraGlobalName(interp, IVRA_UNKNOWN);
    std::memcpy(words + 2, objv + 1, sizeof(Tcl_Obj *) * (objc - 1));
    Tcl_NRAddCallback(interp, UnknownDone, words, nullptr, nullptr, nullptr);
    return DispatchMethod(obj, interp, cmdWord, objc + 1, words, flags);
}

int
IvraDispatchObjectCall(IvraObject *obj, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[], int flags)
{
    return IvraDispatchAs(obj, interp, objv[0], objc, objv, flags);
}

/*
 * IvraSendMethod, IvraSendMethodWithArg --
 *	Internal message sends: {object, method, arg?, objv...}, where objc
 *	counts all of them. They run to completion before returning. A send
 *	nests on the C stack without passing Tcl's count of nested
 *	evaluations, so it counts as a level of its own: a cycle of
 *	compiled methods (create, unknown and a class that is its own
 *	parameter class, say) stops at Tcl's nesting limit instead of
 *	overflowing the stack.
 */
enum { SEND_WORDS_ON_STACK = 16 };

static int
Send(IvraObject *obj, Tcl_Interp *interp, Tcl_Obj *method, Tcl_Obj *arg,
	int objc, Tcl_Obj *const objv[], int flags)
{
    IvraRuntimeState *rs = IvraState(interp);
    Interp *iPtr = reinterpret_cast<Interp *>(interp);
    if (rs != nullptr
	    && iPtr->numLevels + rs->sendDepth >= iPtr->maxNestingDepth) {
	Tcl_SetObjResult(interp, Tcl_NewStringObj(
		"too many nested evaluations (infinite loop?)", -1));
	Tcl_SetErrorCode(interp, "TCL", "LIMIT", "STACK",
		static_cast<char *>(nullptr));
	return TCL_ERROR;
    }
    Tcl_Obj *onStack[SEND_WORDS_ON_STACK];
    int fixed = arg ? 3 : 2;
    int rest = objc - fixed;
    if (rest < 0) {
	rest = 0;
    }
    int total = fixed + rest;
    Tcl_Obj **words = total <= SEND_WORDS_ON_STACK ? onStack
	    : static_cast<Tcl_Obj **>(ckalloc(sizeof(Tcl_Obj *) * total));

    words[0] = obj->nameObj;
    words[1] = method;
    if (arg != nullptr) {
	words[2] = arg;
    }
    if (rest > 0) {
	std::memcpy(words + fixed, objv, sizeof(Tcl_Obj *) * rest);
    }
    IvraRecordRef keep(obj);
    IvraObjRef keepName(words[0]);
    if (rs != nullptr) {
	rs->sendDepth++;
    }
    int result = Tcl_NRCallObjProc(interp,
	    (flags & DISPATCH_NO_CLASS_UNKNOWN) ? DispatchNoUnknownNR
		    : IvraDispatchObjectNR, obj, total, words);
    /* The send may have taken the object system down. */
    if (rs != nullptr && IvraState(interp) == rs) {
	rs->sendDepth--;
    }
    if (words != onStack) {
	ckfree(words);
    }
    return result;
}

int
IvraSendMethod(IvraObject *obj, Tcl_Interp *interp, Tcl_Obj *method,
	int objc, Tcl_Obj *const objv[], int flags)
{
    return Send(obj, interp, method, nullptr, objc, objv, flags);
}

int
IvraSendMethodWithArg(IvraObject *obj, Tcl_Interp *interp, Tcl_Obj *method,
	Tcl_Obj *arg, int objc, Tcl_Obj *const objv[], int flags)
{
    return Send(obj, interp, method, arg, objc, objv, flags);
}
