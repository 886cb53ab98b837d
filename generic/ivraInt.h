/*
 * ivraInt.h --
 *
 *	Internal declarations of the Ivra core: the runtime state of an
 *	interpreter, the method call stack, and the helpers the source files
 *	share. Every helper here has one definition that serves all callers.
 */

#ifndef IVRA_INT_H_INCLUDED
#define IVRA_INT_H_INCLUDED

#include <tclInt.h>
#include "ivra.h"

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#ifdef IVRA_USE_MALLOC
#include <sanitizer/asan_interface.h>
#endif

/*
 * Records of the core come from Tcl's allocator, except in the sanitizer
 * build, where malloc lets AddressSanitizer see every misuse.
 */
void *IvraAlloc(size_t size);		/* zero-filled */
void IvraFree(void *ptr);

/*
 * A few released records of one size kept for reuse: the nodes that every
 * call through filters or mixins makes and drops, so that a warm call
 * allocates nothing. A NULL pool (the state is gone) allocates and frees.
 * A pool keeps up to IVRA_POOL_KEEP records (the nesting of intercepted
 * calls rarely goes deeper). Taking and giving back are inline, being on
 * the dispatch path. The sanitizer build poisons a kept record, so that a
 * use after its release is still reported.
 */
struct IvraRecordPool {
    void *kept;				/* released records, linked */
    int count;				/* how many */
    size_t size;			/* their size */
};
enum { IVRA_POOL_KEEP = 8 };

static inline void *
IvraPoolAlloc(IvraRecordPool *pool, size_t size)	/* zero-filled */
{
    if (pool == nullptr || pool->kept == nullptr) {
	return IvraAlloc(size);
    }
    void *ptr = pool->kept;
#ifdef IVRA_USE_MALLOC
    ASAN_UNPOISON_MEMORY_REGION(ptr, size);
#endif
    pool->kept = *static_cast<void **>(ptr);
    pool->count--;
    std::memset(ptr, 0, size);
    return ptr;
}

static inline void
IvraPoolFree(IvraRecordPool *pool, void *ptr, size_t size)
{
    if (pool == nullptr || pool->count >= IVRA_POOL_KEEP) {
	IvraFree(ptr);
	return;
    }
    *static_cast<void **>(ptr) = pool->kept;
    pool->kept = ptr;
    pool->count++;
    pool->size = size;
#ifdef IVRA_USE_MALLOC
    ASAN_POISON_MEMORY_REGION(ptr, size);
#endif
}

void IvraPoolDrain(IvraRecordPool *pool);

/*
 * The global names table: pre-made name values shared by all callers, so
 * that method names need not be created per call.
 */
enum IvraName {
    IVRA_EMPTY, IVRA_UNKNOWN, IVRA_CREATE, IVRA_DESTROY, IVRA_INSTDESTROY,
    IVRA_ALLOC, IVRA_INIT, IVRA_INSTVAR, IVRA_INTERP, IVRA_AUTONAMES,
    IVRA_ZERO, IVRA_ONE, IVRA_MOVE, IVRA_SELF, IVRA_CLASS, IVRA_RECREATE,
    IVRA_SELF_CLASS, IVRA_SELF_PROC, IVRA_PARAM_CL, IVRA_DEFAULT,
    IVRA_SEARCH_DEFAULTS, IVRA_EXIT_HANDLER, IVRA_CLEANUP, IVRA_CONFIGURE,
    IVRA_FILTER, IVRA_INSTFILTER, IVRA_INSTPROC, IVRA_PROC,
    IVRA_MKGETTERSETTER, IVRA_FORMAT, IVRA_NEW_PREFIX, IVRA_INCR,
    IVRA_INFO, IVRA_RENAME, IVRA_SUBST, IVRA_UPLEVEL, IVRA_UPVAR,
    IVRA_EXPR, IVRA_NAME_COUNT
};
extern const char *const ivraNames[IVRA_NAME_COUNT];

/*
 * Method call stack.
 */
enum IvraFrameType : unsigned short {
    IVRA_FRAME_PLAIN = 0,
    IVRA_FRAME_MIXIN = 1,
    IVRA_FRAME_ACTIVE_FILTER = 2,
    IVRA_FRAME_INACTIVE_FILTER = 3
};

/*
 * What a dispatch of a Tcl-procedure method releases once the method has
 * ended: the references it took for the call. The dispatcher hands it to
 * IvraInvokeMethodCommand through the runtime state, which keeps a copy
 * in the method's entry, so that one callback ends the body and the
 * dispatch.
 */
struct IvraDispatchEnd {
    Tcl_Obj *nameObj;			/* the object's name, held */
    Tcl_Obj *calledName;		/* the name called, held */
    int pushed;				/* filter/mixin stack bits */
};

struct IvraCallStackEntry {
    IvraObject *self;			/* NULL: ended, or the sentinel */
    IvraClass *cls;			/* NULL for per-object methods */
    Tcl_Command cmdToken;		/* the method; NULL for pseudo-calls */
    Tcl_Obj *methodName;		/* the name it runs under, held: it
					 * outlives a method that deletes or
					 * redefines itself; NULL with cmdToken */
    Tcl_Command deferredCmd;		/* held while destruction waits */
    int objc;				/* words from the method name on */
    Tcl_Obj *const *objv;		/* those words (the caller's) */
    IvraFrameType frameType;		/* plain, mixin or filter call */
    bool outermost;			/* procedure methods: called from the
					 * top level, where a break ends */
    struct IvraFilterStack *filterStackEntry; /* filter calls: the node
					 * of the dispatch; NULL otherwise */
    CallFrame *framePtr;		/* the method's Tcl frame, or NULL */
    IvraCallStackEntry *below;		/* the older entry; NULL: sentinel */
    struct IvraCallChain *chain;	/* the chain the entry is on */
    IvraDispatchEnd dispatchEnd;	/* nameObj NULL: not a dispatch's */
};

/*
 * The call stack is one chain of entries per call chain of Tcl's
 * non-recursive engine: the interpreter's own, and one for each coroutine
 * while methods run (or are suspended) in it. A chain's entries end in
 * the order they began and lie in blocks of the chain that stay in place,
 * so entries never move; every chain ends in the one sentinel of the
 * state. A coroutine's chain is made by its first method call and goes
 * once it is empty (ivraDispatch.cpp). At most IVRA_STACK_SIZE - 1
 * entries nest in one chain.
 */
enum { IVRA_STACK_SIZE = 1000, IVRA_STACK_BLOCK = 16 };

struct IvraStackBlock {
    IvraStackBlock *older, *newer;	/* the chain's blocks, both ways */
    IvraCallStackEntry entries[IVRA_STACK_BLOCK];	/* oldest first */
};

struct IvraCallChain {
    IvraCallStackEntry *top;		/* the sentinel when empty */
    IvraCallStackEntry *next;		/* the slot for the next entry */
    IvraStackBlock *block;		/* the block of next; NULL at first */
    int depth;				/* entries, ended ones included */
    int busy;				/* ending entries: keep the record */
    ExecEnv *env;			/* whose chain this is */
    Tcl_HashEntry *hPtr;		/* in coroutineChains; NULL: main */
    IvraCallStackEntry *frameCache;	/* cached CurrentCallStackEntry */
    CallFrame *cacheFramePtr;		/* frames frameCache was made for */
    CallFrame *cacheVarFramePtr;	/* and variable frame */
};

/* Internal completion code: no method found. Never leaves the core. */
enum { IVRA_NO_METHOD = 5 };

/* Dispatch flags. */
enum { DISPATCH_NO_CLASS_UNKNOWN = 2 };

/*
 * What the rename replacement learns from the rename trace of an object
 * command while Tcl's rename runs (ivraReplaced.cpp): the object, held,
 * and its command's old and new full names, held.
 */
struct IvraRenameWatch {
    IvraObject *obj;			/* the object renamed, held */
    Tcl_Obj *from;			/* its old full name, held */
    Tcl_Obj *to;			/* its new full name, held */
};

struct IvraRuntimeState {
    IvraCallChain *chain;		/* the running chain, cached */
    IvraCallChain mainChain;		/* the interpreter's own */
    IvraCallStackEntry sentinel;	/* all zero */
    Tcl_HashTable coroutineChains;	/* ExecEnv -> IvraCallChain */
    unsigned short guardEvalDepth;	/* filter guards being evaluated */
    int sendDepth;			/* internal sends running, nested */
    Tcl_Namespace *classesNamespace;	/* ::ivra::classes */
    Tcl_Namespace *ivraNamespace;	/* ::ivra */
    IvraClass *rootClass;		/* ::ivra::Object */
    IvraClass *rootMetaclass;		/* ::ivra::Class */
    Tcl_ObjCmdProc *procObjInterpProc;	/* recognises Tcl procedures */
    CompileProc *exprCompileProc;	/* recognises Tcl's own ::expr */
    Tcl_Obj **nameObjs;			/* IVRA_NAME_COUNT values */
    int destroyErrors;			/* failed destroy methods, less the
					 * successful ones since */
    int destroyEnabled;			/* destroy methods may run: until
					 * shutdown's hard stage is over */
    int destroyedInCommand;		/* set by instdestroy: the compiled
					 * method running destroyed its object */
    int shutdownStage;			/* 0 normal, 1 soft, 2 hard */
    int pendingBreak;			/* TCL_BREAK: a method's break waits
					 * for the outermost dispatch */
    Proc placeholderProc;		/* frames of namespace-less objects */
    Tcl_Namespace *fakeNamespace;	/* ::ivra::fakeNS */
    int shutdownDone;			/* IvraShutdown has run */
    int started;			/* Ivra_Init got to its end */
    Tcl_Interp *interp;			/* the owner of this state */
    IvraRuntimeState *nextInThread;	/* its thread's list (ivraInit.cpp) */
    struct IvraNextCache *nextCache;	/* ivraNext.cpp; NULL until used */
    struct IvraConditionScript *conditionScripts; /* ivraAssert.cpp */
    IvraRecordPool filterNodes;		/* filter stack nodes to reuse */
    IvraRecordPool mixinNodes;		/* mixin stack nodes to reuse */
    IvraRenameWatch *renameWatch;	/* the rename waiting; NULL: none */
    struct IvraDestroyWork *destroyWork;	/* ivraDestroy.cpp: innermost */
    struct IvraVolatileTie *volatileTies;	/* ivraDestroy.cpp: live ones */
    int destroyNesting;			/* running child destructions */
    IvraDispatchEnd *dispatchEnd;	/* from the dispatcher to the next
					 * IvraInvokeMethodCommand; else NULL */
    struct IvraCompiled *compiled;	/* ivraCompile.cpp; NULL: gone */
};

/*
 * IvraAnyEntryFrom --
 *	Whether fn holds for top or an entry below it on its chain (ended
 *	entries included); stops at the first. fn must not run scripts.
 */
template <typename Fn>
static inline bool
IvraAnyEntryFrom(IvraCallStackEntry *top, Fn fn)
{
    for (IvraCallStackEntry *e = top; e->below != nullptr; e = e->below) {
	if (fn(e)) {
	    return true;
	}
    }
    return false;
}

/*
 * IvraAnyCallStackEntry --
 *	Whether fn holds for an entry of any call chain, as IvraAnyEntryFrom.
 */
template <typename Fn>
static inline bool
IvraAnyCallStackEntry(IvraRuntimeState *rs, Fn fn)
{
    if (IvraAnyEntryFrom(rs->mainChain.top, fn)) {
	return true;
    }
    Tcl_HashSearch search;
    for (Tcl_HashEntry *h = Tcl_FirstHashEntry(&rs->coroutineChains,
	    &search); h != nullptr; h = Tcl_NextHashEntry(&search)) {
	IvraCallChain *chain = static_cast<IvraCallChain *>(Tcl_GetHashValue(h));
	if (IvraAnyEntryFrom(chain->top, fn)) {
	    return true;
	}
    }
    return false;
}

/*
 * The runtime state hangs off the global namespace of its interpreter.
 */
static inline IvraRuntimeState *
IvraState(Tcl_Interp *interp)
{
    return static_cast<IvraRuntimeState *>(
	    reinterpret_cast<Interp *>(interp)->globalNsPtr->clientData);
}

static inline Tcl_Obj *
IvraGlobalName(Tcl_Interp *interp, IvraName which)
{
    return IvraState(interp)->nameObjs[which];
}

/* The object part of a class record; NULL stays NULL. */
static inline IvraObject *
IvraAsObject(IvraClass *cl)
{
    return reinterpret_cast<IvraObject *>(cl);
}

static inline const char *
IvraObjName(IvraObject *obj)
{
    return Tcl_GetString(obj->nameObj);
}

/*
 * RAII holder of a Tcl value reference.
 */
class IvraObjRef {
public:
    explicit IvraObjRef(Tcl_Obj *obj) : obj_(obj) {
	if (obj_) Tcl_IncrRefCount(obj_);
    }
    ~IvraObjRef() { if (obj_) Tcl_DecrRefCount(obj_); }
    IvraObjRef(const IvraObjRef &) = delete;
    IvraObjRef &operator=(const IvraObjRef &) = delete;
    Tcl_Obj *get() const { return obj_; }
private:
    Tcl_Obj *obj_;
};

/*
 * IvraErrorCodeKeep: notes the error code of the error in the interpreter
 * and sets it again when it goes, so that a message made around that error
 * (a failed guard or condition) still carries the code scripts test.
 */
class IvraErrorCodeKeep {
public:
    explicit IvraErrorCodeKeep(Tcl_Interp *interp) : interp_(interp),
	    code_(nullptr) {
	Tcl_Obj *options = Tcl_GetReturnOptions(interp, TCL_ERROR);
	Tcl_Obj *key = Tcl_NewStringObj("-errorcode", -1);
	Tcl_IncrRefCount(options);
	Tcl_IncrRefCount(key);
	if (Tcl_DictObjGet(nullptr, options, key, &code_) == TCL_OK
		&& code_ != nullptr) {
	    Tcl_IncrRefCount(code_);
	}
	Tcl_DecrRefCount(key);
	Tcl_DecrRefCount(options);
    }
    ~IvraErrorCodeKeep() {
	if (code_) {
	    Tcl_SetObjErrorCode(interp_, code_);
	    Tcl_DecrRefCount(code_);
	}
    }
    IvraErrorCodeKeep(const IvraErrorCodeKeep &) = delete;
    IvraErrorCodeKeep &operator=(const IvraErrorCodeKeep &) = delete;
private:
    Tcl_Interp *interp_;
    Tcl_Obj *code_;
};

/*
 * IvraHoldCommand, IvraReleaseCommand --
 *	Take and give back a reference on a command record: a held record
 *	stays readable (CMD_IS_DELETED tells whether it went) until the last
 *	reference is given back. The one way the core counts command
 *	references; giving back one that is not the last costs no call.
 */
static inline void
IvraHoldCommand(Command *cmdPtr)
{
    cmdPtr->refCount++;
}

static inline void
IvraReleaseCommand(Command *cmdPtr)
{
    assert(cmdPtr->refCount > 0);
    if (cmdPtr->refCount > 1) {
	cmdPtr->refCount--;
    } else {
	TclCleanupCommand(cmdPtr);
    }
}

/*
 * ivraRecords.cpp: records, the "IvraObject" value type, class lists.
 */
extern const Tcl_ObjType ivraObjectType;
void IvraFreeRecordMemory(IvraObject *obj);

/*
 * IvraRetainObject, IvraReleaseObject --
 *	A record lives while its command, any value caching it or any holder
 *	(a running method's call-stack entry, say) refers to it; the last
 *	release frees its memory (IvraFreeRecordMemory). In line: every
 *	dispatch takes and gives back a few.
 */
static inline void
IvraRetainObject(IvraObject *obj)
{
    obj->refCount++;
}

static inline void
IvraReleaseObject(IvraObject *obj)
{
    assert(obj->refCount > 0);
    if (--obj->refCount <= 0) {
	IvraFreeRecordMemory(obj);
    }
}
Tcl_Obj *IvraNewNameObj(IvraObject *obj, const char *fullName);
void IvraCacheObjectInValue(Tcl_Obj *objPtr, IvraObject *obj);
int IvraClassesContain(IvraClasses *list, IvraClass *cl);

/*
 * ivraInit.cpp: start-up and shutdown of the object system in an
 * interpreter; the predefined script it evaluates, generated from
 * library/predefined.tcl.
 */
void IvraShutdown(Tcl_Interp *interp);
extern const char ivraPredefinedScript[];

/*
 * IvraRecordRef: keeps an object record's memory alive across code that
 * may destroy the object.
 */
class IvraRecordRef {
public:
    explicit IvraRecordRef(IvraObject *obj) : obj_(obj) {
	if (obj_) IvraRetainObject(obj_);
    }
    ~IvraRecordRef() { if (obj_) IvraReleaseObject(obj_); }
    IvraRecordRef(const IvraRecordRef &) = delete;
    IvraRecordRef &operator=(const IvraRecordRef &) = delete;
private:
    IvraObject *obj_;
};

/*
 * Method lookups are cached in the method name values (ivraDispatch.cpp).
 * The cache holds while this process-wide epoch stays: it moves whenever
 * a command is created in an object or class namespace, a namespace
 * becomes or stops being one, or the class graph changes. Deleted or
 * renamed commands show in their own epoch.
 */
extern std::atomic<unsigned long> ivraMethodEpoch;

static inline void
IvraMethodsChanged(void)
{
    ivraMethodEpoch.fetch_add(1, std::memory_order_relaxed);
}

/*
 * ivraErrors.cpp. IvraMethodObject, IvraMethodClass: the prologue of
 * compiled methods, inline so that a call that passes costs no call. The
 * receiver (the method's client data) when it is an object (a class) and
 * the call has minWords to maxWords words (maxWords -1: any number);
 * otherwise NULL, with the type error or the usage message for the
 * receiver in the interpreter result.
 */
int IvraDestroyedError(Tcl_Interp *interp, const char *action,
	Tcl_Obj *nameObj, const char *how);
IvraObject *IvraMethodPrologueError(Tcl_Interp *interp, IvraObject *receiver,
	Tcl_Obj *const objv[], const char *kind, const char *usage);
Tcl_Channel IvraReportChannel(Tcl_Interp *interp);	/* NULL: drop it */

static inline bool
IvraWordCountFits(int objc, int minWords, int maxWords)
{
    return objc >= minWords && (maxWords < 0 || objc <= maxWords);
}

static inline IvraObject *
IvraMethodObject(Tcl_Interp *interp, ClientData cd, int objc,
	Tcl_Obj *const objv[], int minWords, int maxWords, const char *usage)
{
    IvraObject *obj = static_cast<IvraObject *>(cd);
    if (obj != nullptr && IvraWordCountFits(objc, minWords, maxWords)) {
	return obj;
    }
    return IvraMethodPrologueError(interp, obj, objv, "Object", usage);
}

static inline IvraClass *
IvraMethodClass(Tcl_Interp *interp, ClientData cd, int objc,
	Tcl_Obj *const objv[], int minWords, int maxWords, const char *usage)
{
    IvraObject *obj = static_cast<IvraObject *>(cd);
    if (obj == nullptr || !(obj->flags & OBJ_IS_CLASS)) {
	IvraMethodPrologueError(interp, nullptr, objv, "Class", usage);
	return nullptr;
    }
    if (!IvraWordCountFits(objc, minWords, maxWords)) {
	IvraMethodPrologueError(interp, obj, objv, "Class", usage);
	return nullptr;
    }
    return reinterpret_cast<IvraClass *>(obj);
}

/*
 * ivraNamespaces.cpp: object and class namespaces.
 */
IvraObject *IvraNamespaceObject(Tcl_Namespace *nsPtr); /* object ns owner */
IvraClass *IvraNamespaceClass(Tcl_Namespace *nsPtr);	/* class ns owner */
int IvraMakeObjNamespace(Tcl_Interp *interp, IvraObject *obj);
void IvraMoveVarTable(TclVarHashTable *from, TclVarHashTable *to,
	Namespace *nsPtr);
void IvraReleaseActivation(Namespace *nsPtr);

/*
 * IvraNamespaceUse: counts as one more frame running in the namespace, so
 * that a deletion by the scripts the holder runs is deferred, as Tcl
 * defers it for procedures running there, until the holder is done.
 */
class IvraNamespaceUse {
public:
    explicit IvraNamespaceUse(Namespace *nsPtr) : nsPtr_(nsPtr) {
	nsPtr_->activationCount++;
    }
    ~IvraNamespaceUse() { IvraReleaseActivation(nsPtr_); }
    IvraNamespaceUse(const IvraNamespaceUse &) = delete;
    IvraNamespaceUse &operator=(const IvraNamespaceUse &) = delete;
private:
    Namespace *nsPtr_;
};
int IvraNamespaceConvertible(Tcl_Interp *interp, Tcl_Namespace *nsPtr);
Tcl_Namespace *IvraFreshNamespace(Tcl_Interp *interp, IvraObject *owner,
	const char *fullName, int isClassNs);
void IvraDeleteMarkedNamespace(Tcl_Namespace *nsPtr);
Tcl_ObjCmdProc IvraRequireNamespaceMethod;

/*
 * ivraDispatch.cpp: object commands, lookup, invocation, the call stack.
 */
Tcl_ObjCmdProc DispatchObjectCommand;
Tcl_ObjCmdProc IvraDispatchObjectNR;

/*
 * IvraObjectOfCommand --
 *	The object whose command cmd is, or NULL for other commands; the one
 *	answer to "which object is this command". IVRA_CMD_IMPORTS follows an
 *	imported command to its original; IVRA_CMD_LIVE refuses a command
 *	that was deleted or renamed (its epoch moved), whose client data may
 *	be going.
 */
enum { IVRA_CMD_IMPORTS = 1, IVRA_CMD_LIVE = 2 };

static inline IvraObject *
IvraObjectOfCommand(Tcl_Command cmd, int flags)
{
    if (flags & IVRA_CMD_IMPORTS) {
	Tcl_Command orig = TclGetOriginalCommand(cmd);
	if (orig != nullptr) {
	    cmd = orig;
	}
    }
    Command *cmdPtr = reinterpret_cast<Command *>(cmd);
    if (cmdPtr->objProc != DispatchObjectCommand
	    || ((flags & IVRA_CMD_LIVE) && cmdPtr->cmdEpoch != 0)) {
	return nullptr;
    }
    return static_cast<IvraObject *>(cmdPtr->objClientData);
}

/* The live class a command (may be NULL) is the command of, or NULL. */
static inline IvraClass *
IvraClassOfCommand(Tcl_Command cmd)
{
    if (cmd == nullptr) {
	return nullptr;
    }
    IvraObject *obj = IvraObjectOfCommand(cmd, IVRA_CMD_LIVE);
    return (obj != nullptr && (obj->flags & OBJ_IS_CLASS))
	    ? reinterpret_cast<IvraClass *>(obj) : nullptr;
}

int IvraDispatchObjectCall(IvraObject *obj, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[], int flags);
/* The same with objv[0] standing in for the command word cmdWord. */
int IvraDispatchAs(IvraObject *obj, Tcl_Interp *interp, Tcl_Obj *cmdWord,
	int objc, Tcl_Obj *const objv[], int flags);
int IvraSendMethod(IvraObject *obj, Tcl_Interp *interp, Tcl_Obj *method,
	int objc, Tcl_Obj *const objv[], int flags);
int IvraSendMethodWithArg(IvraObject *obj, Tcl_Interp *interp,
	Tcl_Obj *method, Tcl_Obj *arg, int objc, Tcl_Obj *const objv[],
	int flags);
/* The pushed entry, or NULL with the nesting error in the result. */
IvraCallStackEntry *IvraPushCallStackEntry(Tcl_Interp *interp,
	IvraObject *obj, IvraClass *cls, Tcl_Command cmd, Tcl_Obj *methodName,
	int objc, Tcl_Obj *const objv[], int isFilter, int isMixin);
void IvraPopCallStackEntry(Tcl_Interp *interp, IvraCallStackEntry *entry);
IvraCallStackEntry *IvraCurrentCallStackEntry(Tcl_Interp *interp);
IvraCallStackEntry *IvraTopCallStackEntry(Tcl_Interp *interp); /* running chain */
void IvraInitCallStack(IvraRuntimeState *rs);
void IvraEndCallStack(Tcl_Interp *interp);	/* every entry of every chain */
void IvraFreeCallStack(IvraRuntimeState *rs);
int IvraCallStackEmpty(IvraRuntimeState *rs);
IvraObject *IvraCurrentSelf(Tcl_Interp *interp);
Tcl_Command IvraLookupMethodInNamespace(const char *name, Tcl_Namespace *ns);
IvraClass *IvraSearchPrecedenceForMethod(IvraClasses *order,
	const char *name, Tcl_Command *cmdPtr);
/* The method a call of nameObj on obj finds in its namespace or its
 * classes (without filters and mixins), through the name's cache. */
Tcl_Command IvraLookupMethod(IvraObject *obj, Tcl_Obj *nameObj,
	IvraClass **clsPtr);
/* Whether a dispatch of instvar (nameObj) to obj would run only the
 * built-in instvar. */
int IvraPlainInstvar(IvraObject *obj, Tcl_Obj *nameObj);
int IvraInvokeMethodCommand(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[], Tcl_Command cmd, IvraObject *obj,
	IvraClass *cls, Tcl_Obj *methodName, int isFilter, int isMixin);

/*
 * ivraClassGraph.cpp: the class graph, orders, conversion of values.
 */
void IvraLinkSuperclass(IvraClass *cl, IvraClass *super);
int IvraUnlinkSuperclass(IvraClass *cl, IvraClass *super);
void IvraRegisterInstance(IvraObject *obj, IvraClass *cl);
int IvraUnregisterInstance(IvraObject *obj, IvraClass *cl);
void IvraFlushClassOrders(IvraClass *cl);
int IvraIsMetaclass(Tcl_Interp *interp, IvraClass *cl);
int IvraGetObjectFromValue(Tcl_Interp *interp, Tcl_Obj *value,
	IvraObject **objPtr);
int IvraGetClassFromValue(Tcl_Interp *interp, Tcl_Obj *value,
	IvraClass **clPtr);
IvraClasses *IvraDependentsOf(IvraClass *cl);	/* caller frees the list */
Tcl_ObjCmdProc IvraSuperclassMethod;
Tcl_ObjCmdProc IvraIsobjectMethod, IvraIsclassMethod, IvraIsmetaclassMethod,
	IvraIstypeMethod;

/*
 * ivraCreate.cpp: record primitives and the creation methods.
 */
IvraObject *IvraNewObjectRecord(Tcl_Interp *interp, const char *name,
	IvraClass *cl);
IvraClass *IvraNewClassRecord(Tcl_Interp *interp, const char *name,
	IvraClass *metaclass);
void IvraInitObjectPart(Tcl_Interp *interp, IvraObject *obj, IvraClass *cl);
void IvraInitClassPart(Tcl_Interp *interp, IvraClass *cl);
int IvraChangeClass(Tcl_Interp *interp, IvraObject *obj, IvraClass *cl);
Tcl_ObjCmdProc IvraAllocMethod, IvraCreateMethod, IvraNewMethod,
	IvraRecreateMethod, IvraClassUnknownMethod, IvraAutonameMethod,
	IvraNoinitMethod, IvraClassMethod;

/*
 * ivraParams.cpp: parameters, defaults, configure.
 */
int IvraSendToParameterClass(IvraObject *obj, Tcl_Interp *interp,
	Tcl_Obj *method, Tcl_Obj *firstArg, int objc, Tcl_Obj *const objv[],
	int flags);
Tcl_ObjCmdProc IvraParameterMethod, IvraParameterclassMethod,
	IvraInstparametercmdMethod, IvraParametercmdMethod,
	IvraSearchDefaultsMethod, IvraConfigureMethod;

/*
 * ivraVars.cpp: the object's variable context and the variable methods.
 *
 * IvraObjectFrame installs the context by frame swap for its lifetime;
 * IvraObjectScope pushes it as a real call frame (for code that may call
 * procedures or look at levels).
 */
class IvraObjectFrame {
public:
    IvraObjectFrame(Tcl_Interp *interp, IvraObject *obj);
    ~IvraObjectFrame();
    IvraObjectFrame(const IvraObjectFrame &) = delete;
    IvraObjectFrame &operator=(const IvraObjectFrame &) = delete;
private:
    CallFrame frame_;
    CallFrame *saved_;
    Interp *iPtr_;
    IvraObject *obj_;
    TclVarHashTable *start_;	/* the private table when entered */
};

class IvraObjectScope {
public:
    IvraObjectScope(Tcl_Interp *interp, IvraObject *obj);
    ~IvraObjectScope();
    IvraObjectScope(const IvraObjectScope &) = delete;
    IvraObjectScope &operator=(const IvraObjectScope &) = delete;
private:
    CallFrame frame_;
    Tcl_Interp *interp_;
    IvraObject *obj_;
    TclVarHashTable *start_;	/* the private table when entered */
};

void IvraDeletePrivateVars(Tcl_Interp *interp, IvraObject *obj);
Tcl_ObjCmdProc IvraSetMethod, IvraUnsetMethod, IvraExistsMethod,
	IvraIncrMethod, IvraInstvarMethod, IvraVwaitMethod;

/*
 * ivraDestroy.cpp: destruction.
 */
Tcl_CmdDeleteProc IvraDestroyObjectRecord, IvraDestroyClassRecord;
int IvraCallDestroyMethod(Tcl_Interp *interp, IvraObject *obj);
void IvraScheduleObjectDestruction(Tcl_Interp *interp, IvraObject *obj);
void IvraDeleteCommandOf(Tcl_Interp *interp, IvraObject *obj);
int IvraDeleteObjectCommand(Tcl_Interp *interp, IvraObject *obj);
void IvraClearObjectRecord(Tcl_Interp *interp, IvraObject *obj);
void IvraClearClassRecord(Tcl_Interp *interp, IvraClass *cl);
void IvraDestroyNamespaceChildren(Tcl_Interp *interp, Tcl_Namespace *ns);
int IvraHasChildObjects(IvraObject *obj);
Tcl_ObjCmdProc IvraDestroyMethod, IvraInstdestroyMethod, IvraCleanupMethod;
Tcl_ObjCmdProc IvraVolatileMethod, IvraVolatileMoveCmd;
void IvraDetachVolatileTies(IvraRuntimeState *rs);

/*
 * ivraMethods.cpp: method definition.
 */
Tcl_ObjCmdProc IvraProcMethod, IvraProcsearchMethod, IvraTclcmdMethod,
	IvraInstprocMethod, IvraInsttclcmdMethod, IvraInitProcNSCmd;
Tcl_ObjCmdProc IvraForwardToTclCommand;		/* tclcmd, insttclcmd */
/* TCL_ERROR with a message for a method name holding "::". */
int IvraRefuseQualifiedName(Tcl_Interp *interp, Tcl_Obj *nameObj);
int IvraRefuseLostNamespace(Tcl_Interp *interp, IvraClass *cl,
	Tcl_Obj *nameObj);
void IvraDescribeMethod(Tcl_Interp *interp, Tcl_Command cmd);

/*
 * ivraCompile.cpp: the compiled forms of "my instvar" and "self", and the
 * interpreter's variable resolver they ask.
 */
void IvraInitCompiled(Tcl_Interp *interp, IvraRuntimeState *rs);
void IvraFreeCompiled(Tcl_Interp *interp, IvraRuntimeState *rs);
/* Whether resolvers other than the core's take part in variable lookups. */
int IvraForeignResolvers(Tcl_Interp *interp);

/*
 * ivraNext.cpp: next, self and my. What next looks for: the
 * implementation after methodName of cls (NULL: a per-object method).
 * The filter and mixin chains, when the object is inside them, are
 * searched by the intercept hooks (ivraFilters.cpp), which report where
 * the chains end.
 */
Tcl_ObjCmdProc IvraSelfCmd, IvraNextCmd, IvraNextNR, IvraMyCmd, IvraMyNR;
struct IvraNextSearch {
    IvraClass *cls;			/* the class of the running method */
    Tcl_Command method;			/* that method; NULL: not known */
    IvraCallStackEntry *current;	/* the entry of the current variable
					 * frame (IvraCurrentCallStackEntry) */
    Tcl_Obj *methodName;		/* the name searched */
    int isFilter, isMixin;		/* what the running method is */
    int endOfFilterChain, endOfMixinChain;	/* set by the hooks */
    Tcl_Command filterCursor, mixinCursor;	/* the found entries of the
					 * filter and mixin orders */
    Tcl_Obj *calledName;		/* at a chain's end: the value of the
					 * name searched, or NULL */
};
/* The dispatcher's way past a filter whose guards do not hold: the call
 * continues as a next from that filter would. */
int IvraNextMethodCall(Tcl_Interp *interp, IvraObject *obj,
	IvraClass *cls, Tcl_Command method, Tcl_Obj *methodName, int objc,
	Tcl_Obj *const objv[]);

/*
 * ivraReplaced.cpp: the replaced Tcl commands, installed at start-up and
 * put back at shutdown.
 */
int IvraInstallReplacedCommands(Tcl_Interp *interp);
void IvraWatchObjectRename(IvraObject *obj);
void IvraUnwatchObjectRename(Tcl_Interp *interp, Tcl_Command cmd,
	IvraObject *obj);
void IvraRestoreReplacedCommands(Tcl_Interp *interp);
/* Tcl's incr, subst and uplevel as captured at start-up. */
int IvraCallCapturedCommand(Tcl_Interp *interp, IvraName which, int objc,
	Tcl_Obj *const objv[]);

/*
 * ivraCopy.cpp: the namespace copy commands behind copy and move.
 */
Tcl_ObjCmdProc IvraNamespaceCopyvarsCmd, IvraNamespaceCopycmdsCmd;

/*
 * ivraUtil.cpp: ::ivra::interp and ::ivra::deprecated. (ivraTrace.cpp's
 * dumps and ::ivra::trace are exported, ivra.h.)
 */
Tcl_ObjCmdProc IvraInterpCmd, IvraDeprecatedCmd;

/*
 * ivraInfo.cpp: introspection.
 */
int IvraSwitchLineLength(const char *body, int len);	/* initProcNS line */
Tcl_ObjCmdProc IvraObjInfoMethod, IvraClassInfoMethod;

/*
 * ivraFilters.cpp: filters, and the intercept hooks that dispatch and next
 * call, run only when the object has filters or mixins: the filter stage
 * first, then the mixin halves (ivraMixins.cpp). IvraResolveIntercepted
 * fills in the method to run; IvraEndIntercept pops what it pushed
 * (unless the object was destroyed): both are inline, after the mixin
 * declarations below. IvraFindNextIntercept and
 * IvraAdvanceIntercept search the chains for next.
 */
struct IvraResolution {
    Tcl_Command cmd;			/* the method to run; NULL: none */
    IvraClass *cls;			/* its class; NULL: per-object */
    Tcl_Obj *calledName;		/* name reported in error traces */
    int isFilter;			/* the method runs as a filter */
    int isMixin;			/* it was found in a mixin class */
    int pushed;				/* bits for IvraEndIntercept */
};
enum { IVRA_PUSHED_FILTER = 1, IVRA_PUSHED_MIXIN = 2 };
int IvraResolveFilter(Tcl_Interp *interp, IvraObject *obj, int objc,
	Tcl_Obj *const objv[], int flags, IvraResolution *res);
void IvraEndFilter(Tcl_Interp *interp, IvraObject *obj);
Tcl_Command IvraFindNextIntercept(Tcl_Interp *interp,
	IvraObject *obj, IvraNextSearch *search);
void IvraAdvanceIntercept(Tcl_Interp *interp, IvraObject *obj,
	IvraCallStackEntry *e, IvraNextSearch *search);
/* Filter guards of an ActiveFilter call: TCL_OK, TCL_ERROR or
 * IVRA_CONDITION_FALSE; in the last case the call continues as next. */
int IvraRunFilterGuard(Tcl_Interp *interp, IvraObject *obj,
	Tcl_Command cmd);
/* The cached filter order, brought up to date or built again. */
void IvraUpdateFilterOrder(Tcl_Interp *interp, IvraObject *obj);
void IvraBuildFilterOrder(Tcl_Interp *interp, IvraObject *obj);
void IvraResetFilterOrdersBelow(Tcl_Interp *interp, IvraClass *cl);
void IvraRemoveClassFilters(IvraClass *cl, IvraClass *definer);
void IvraFreeObjectOrders(IvraObject *obj);
void IvraPopInterceptStacks(Tcl_Interp *interp, IvraObject *obj);
void IvraFreeObjectRegistrations(IvraObject *obj);
void IvraFreeClassRegistrations(Tcl_Interp *interp, IvraClass *cl);
/* Filter facts of a filter entry: the intercepted method, the calling
 * proc (0), class (1) or object (2), the registration (as result). */
Tcl_Obj *IvraFilterCalledProc(IvraCallStackEntry *e);
Tcl_Obj *IvraFilterCallingContext(IvraCallStackEntry *e,
	int which);
int IvraFilterRegistration(Tcl_Interp *interp, IvraObject *obj,
	IvraCallStackEntry *e);
Tcl_ObjCmdProc IvraFilterMethod, IvraFilterguardMethod,
	IvraFiltersearchMethod, IvraGetGuardedScopeMethod,
	IvraInstfilterMethod, IvraInstfilterguardMethod;

/*
 * ivraAssert.cpp: assertions, checked only when switched on, and the
 * condition lists that filter guards share. A condition (or guard)
 * evaluates to TCL_OK, IVRA_CONDITION_FALSE or an error code.
 */
struct IvraTclObjList {			/* guard or condition list */
    Tcl_Obj *content;			/* holds a reference */
    IvraTclObjList *nextPtr;		/* NULL: the last entry */
};
struct IvraProcAssertion {		/* the conditions of one method */
    IvraTclObjList *pre;		/* pre-conditions; NULL: none */
    IvraTclObjList *post;		/* post-conditions; NULL: none */
};
struct IvraAssertionStore {		/* an object's or a class's */
    IvraTclObjList *invariants;		/* NULL: none */
    Tcl_HashTable procs;		/* method name -> IvraProcAssertion */
};
/* The bits of an object's checkFlags; a method's conditions are checked
 * for the kind IVRA_CHECK_PRE or IVRA_CHECK_POST. */
enum IvraCheckBit : unsigned short {
    IVRA_CHECK_INSTINVAR = 1,		/* the class invariants */
    IVRA_CHECK_INVAR = 2,		/* the object's own invariants */
    IVRA_CHECK_PRE = 4,			/* pre-conditions of methods */
    IVRA_CHECK_POST = 8,		/* post-conditions of methods */
    IVRA_CHECK_INVARIANTS = 3,		/* both kinds of invariants */
    IVRA_CHECK_ALL = 15
};
int IvraCheckInvariants(Tcl_Interp *interp, IvraObject *obj,
	const char *methodName);
int IvraCheckMethodConditions(Tcl_Interp *interp,
	IvraObject *obj, IvraClass *cls, const char *methodName, int kind);
int IvraEvaluateCondition(Tcl_Interp *interp, Tcl_Obj *expr);
void IvraFreeConditionScripts(IvraRuntimeState *rs);
void IvraDeleteTclObjList(IvraTclObjList *list);
Tcl_Obj *IvraConditionText(IvraTclObjList *conditions);	/* new value */
/* Pre- and post-conditions recorded by method definition. */
IvraAssertionStore *IvraNewAssertionStore(void);
void IvraRecordMethodConditions(IvraAssertionStore *store,
	const char *name, Tcl_Obj *pre, Tcl_Obj *post);
void IvraRemoveMethodConditions(IvraAssertionStore *store,
	const char *name);
void IvraDeleteAssertionStore(IvraAssertionStore *store);
/* The pre- and post-conditions recorded for a method, as new values in
 * the assertion text format of info pre/post; 0 if there is no entry. */
int IvraMethodConditionTexts(IvraAssertionStore *store,
	const char *name, Tcl_Obj **prePtr, Tcl_Obj **postPtr);
Tcl_ObjCmdProc IvraCheckMethod, IvraInvarMethod, IvraInstinvarMethod;

/*
 * ivraMixins.cpp: mixin classes. IvraMixinResolve searches the called
 * method and, when a mixin class has it, pushes a mixin cursor; it fills in
 * res only when no filter was chosen, and returns 1 when it pushed.
 */
/* The cached mixin order, brought up to date or built again. */
void IvraUpdateMixinOrder(Tcl_Interp *interp, IvraObject *obj);
void IvraBuildMixinOrder(Tcl_Interp *interp, IvraObject *obj);
void IvraResetInstanceMixinOrders(IvraClass *cl);
void IvraFreeMixinOrder(IvraObject *obj);
/* The object's mixin classes in mixin order; the caller frees the list. */
IvraClasses *IvraMixinClasses(Tcl_Interp *interp, IvraObject *obj);
IvraClass *IvraSearchMixinsForMethod(Tcl_Interp *interp,
	IvraObject *obj, const char *name, Tcl_Command *cmdPtr);
int IvraMixinResolve(Tcl_Interp *interp, IvraObject *obj,
	Tcl_Obj *methodName, int filterChosen, IvraResolution *res);
Tcl_Command IvraFindNextMixin(Tcl_Interp *interp,
	IvraObject *obj, IvraNextSearch *search);
Tcl_ObjCmdProc IvraIsmixinMethod, IvraMixinMethod, IvraInstmixinMethod;

/*
 * ivraCmdList.cpp: ordered lists of command references (mixin and filter
 * registrations and orders). Each entry holds a reference on its command;
 * the free procedure (may be NULL) releases an entry's client data before
 * the entry goes.
 */
struct IvraCmdList {
    Tcl_Command cmdPtr;			/* holds a command reference */
    union {
	ClientData clientData;		/* filters: IvraTclObjList guards */
	struct IvraMixinOrderInfo *orderInfo;	/* a mixin order's first
					 * entry: its build epoch and cached
					 * lookups (ivraMixins.cpp) */
    };
    Tcl_Obj *nameObj;			/* the command's name, held; NULL
					 * until IvraCommandListName */
    IvraCmdList *next;			/* NULL: the last entry */
};
typedef void IvraCmdListFreeProc(IvraCmdList *entry);
IvraCmdList *IvraCommandListAppend(IvraCmdList **listPtr, Tcl_Command cmd,
	int noDuplicates);
void IvraCommandListPrune(IvraCmdList **listPtr,
	IvraCmdListFreeProc *freeProc);		/* deleted commands */
void IvraCommandListClear(IvraCmdList **listPtr,
	IvraCmdListFreeProc *freeProc);
void IvraCommandListRemove(IvraCmdList **listPtr, Tcl_Command cmd,
	IvraCmdListFreeProc *freeProc);
IvraCmdList *IvraCommandListFind(IvraCmdList *list, Tcl_Command cmd);
IvraCmdList *IvraCommandListFindName(IvraCmdList *list, const char *name);
/* The entry's command name as a value, kept in the entry while the
 * command keeps that name. */
Tcl_Obj *IvraCommandListName(Tcl_Interp *interp, IvraCmdList *entry);

/*
 * IvraSetCommandRef --
 *	*refPtr comes to hold a reference on cmd (may be NULL) instead of the
 *	command it held: the cursors of the filter and mixin stacks. Takes
 *	the new reference before dropping the old one, so that setting a
 *	cursor to the command it already holds keeps the command alive.
 */
static inline void
IvraSetCommandRef(Tcl_Command *refPtr, Tcl_Command cmd)
{
    if (cmd != nullptr) {
	IvraHoldCommand(reinterpret_cast<Command *>(cmd));
    }
    if (*refPtr != nullptr) {
	IvraReleaseCommand(reinterpret_cast<Command *>(*refPtr));
    }
    *refPtr = cmd;
}

/*
 * One node of an object's mixin stack per dispatch whose method a mixin
 * class supplied (or that a filter chose while a mixin class has the
 * method). Its ends are inline, being on every such call's path; the
 * search is in ivraMixins.cpp. The calls of one object in coroutines
 * interleave on its stack: each call's cursor is the newest node of the
 * coroutine (or main program) it runs in, as for filters.
 */
struct IvraMixinStack {
    Tcl_Command currentCmd;		/* order entry that supplied the running
					 * implementation (held), or NULL */
    unsigned short found;		/* 1: the running implementation was
					 * found through this cursor */
    Tcl_Obj *calledName;		/* the name the call used, held */
    struct ExecEnv *execEnv;		/* the coroutine (or main) of the call */
    IvraMixinStack *next;
};

/*
 * IvraMixinTop --
 *	The cursor of the running call chain: the newest node of its
 *	coroutine (or the main program); the top one if none is.
 */
static inline IvraMixinStack *
IvraMixinTop(Tcl_Interp *interp, IvraObject *obj)
{
    struct ExecEnv *env = reinterpret_cast<Interp *>(interp)->execEnvPtr;
    for (IvraMixinStack *n = obj->mixinStackTop; n != nullptr; n = n->next) {
	if (n->execEnv == env) {
	    return n;
	}
    }
    return obj->mixinStackTop;
}

/*
 * IvraPopMixinCursor --
 *	Pops the running call chain's mixin cursor, if any, and what it
 *	holds.
 */
static inline void
IvraPopMixinCursor(Tcl_Interp *interp, IvraObject *obj)
{
    IvraMixinStack *node = IvraMixinTop(interp, obj);
    if (node != nullptr) {
	IvraMixinStack **link = &obj->mixinStackTop;
	while (*link != node) {
	    link = &(*link)->next;
	}
	*link = node->next;
	IvraSetCommandRef(&node->currentCmd, nullptr);
	Tcl_DecrRefCount(node->calledName);
	IvraRuntimeState *rs = IvraState(interp);
	IvraPoolFree(rs ? &rs->mixinNodes : nullptr, node,
		sizeof(IvraMixinStack));
    }
}

/*
 * IvraAdvanceMixin --
 *	next moves the running call chain's cursor to the implementation it
 *	found.
 */
static inline void
IvraAdvanceMixin(Tcl_Interp *interp, IvraObject *obj,
	IvraNextSearch *search)
{
    IvraMixinStack *top = IvraMixinTop(interp, obj);
    if (top == nullptr) {
	return;
    }
    if (search->endOfMixinChain) {
	top->found = 0;
    }
    if (search->isMixin) {
	IvraSetCommandRef(&top->currentCmd, search->mixinCursor);
	top->found = 1;
    }
}

/*
 * IvraResolveIntercepted, IvraEndIntercept: the dispatcher's filter and
 * mixin stages, each called only when the object has some.
 */
static inline void
IvraResolveIntercepted(Tcl_Interp *interp, IvraObject *obj, int objc,
	Tcl_Obj *const objv[], int flags, IvraResolution *res)
{
    int filterChosen = (obj->flags & OBJ_HAS_FILTERS)
	    ? IvraResolveFilter(interp, obj, objc, objv, flags, res) : 0;
    if ((obj->flags & OBJ_HAS_MIXINS)
	    && IvraMixinResolve(interp, obj, objv[1], filterChosen, res)) {
	res->pushed |= IVRA_PUSHED_MIXIN;
    }
}

static inline void
IvraEndIntercept(Tcl_Interp *interp, IvraObject *obj, int pushed)
{
    if ((pushed & IVRA_PUSHED_MIXIN) && obj->mixinStackTop != nullptr) {
	IvraPopMixinCursor(interp, obj);
    }
    if (pushed & IVRA_PUSHED_FILTER) {
	IvraEndFilter(interp, obj);
    }
}

#endif /* IVRA_INT_H_INCLUDED */
