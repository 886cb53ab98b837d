/*
 * ivraDestroy.cpp --
 *
 *	Destruction in two phases: the message phase (destroy, which asks the
 *	class to instdestroy the object) runs script code; the record phase
 *	runs in the delete callback of the object's command and releases what
 *	the record owns. An object whose Tcl-procedure method is still running
 *	is marked on the call stack and its record phase waits for the last of
 *	those calls to return. Also cleanup, the reset used by re-creation.
 */

#include "ivraInt.h"

#include <cstring>
#include <string>
#include <vector>

/*
 *----------------------------------------------------------------------
 *
 * IsProtectedRoot --
 *
 *	::ivra::Object and ::ivra::Class carry every compiled method and the
 *	class graph hangs off them: until shutdown takes them down last,
 *	scripts may neither destroy nor clean them up, since every later call
 *	would reach records that are gone.
 *
 *----------------------------------------------------------------------
 */

static int
IsProtectedRoot(IvraRuntimeState *rs, IvraObject *obj)
{
    return rs->shutdownStage == 0 && (obj == IvraAsObject(rs->rootClass)
	    || obj == IvraAsObject(rs->rootMetaclass));
}

static int
RefuseRoot(Tcl_Interp *interp, IvraObject *obj, const char *what)
{
    return IvraVarErrMsg(interp, "can't ", what, " ", IvraObjName(obj),
	    ": the object system depends on it",
	    static_cast<char *>(nullptr));
}

/*
 * More failing destroy methods than this in a row, with no success in
 * between, look like destroy methods that keep destroying each other.
 */
enum { IVRA_MAX_DESTROY_ERRORS = 20 };

/*
 *----------------------------------------------------------------------
 *
 * ReportDestroyLoop --
 *
 *	Says so on standard error and starts counting afresh, so that a long
 *	run of failures is reported once per bound instead of once per
 *	object. Destruction itself goes on: every failed object is still
 *	released by its caller.
 *
 *----------------------------------------------------------------------
 */

static void
ReportDestroyLoop(Tcl_Interp *interp, IvraRuntimeState *rs)
{
    Tcl_Channel err = IvraReportChannel(interp);
    if (err != nullptr) {
	Tcl_WriteChars(err,
		"too many destroy errors occured. Endless loop?\n", -1);
	Tcl_Flush(err);
    }
    rs->destroyErrors = 0;
}

/*
 *----------------------------------------------------------------------
 *
 * ReportOption --
 *
 *	The string of one entry of the return options, or "".
 *
 *----------------------------------------------------------------------
 */

static const char *
ReportOption(Tcl_Obj *options, const char *key)
{
    Tcl_Obj *keyObj = Tcl_NewStringObj(key, -1);
    IvraObjRef keepKey(keyObj);
    Tcl_Obj *value = nullptr;
    Tcl_DictObjGet(nullptr, options, keyObj, &value);
    return value ? Tcl_GetString(value) : "";
}

/*
 *----------------------------------------------------------------------
 *
 * ReportDestroyError --
 *
 *	"<object>: Error in instproc destroy", then on the next line, after a
 *	tab and a blank, the error code and the error trace of the failure
 *	just returned. Taken from the return options rather than the global
 *	variables, which are only brought up to date when the error passes
 *	through a script evaluation.
 *
 *----------------------------------------------------------------------
 */

static void
ReportDestroyError(Tcl_Interp *interp, Tcl_Obj *nameObj, int code)
{
    Tcl_Channel err = IvraReportChannel(interp);
    if (err == nullptr) {
	return;
    }
    Tcl_Obj *options = Tcl_GetReturnOptions(interp, code);
    IvraObjRef keepOptions(options);
    Tcl_Obj *line = Tcl_DuplicateObj(nameObj);
    IvraObjRef keepLine(line);
    Tcl_AppendStringsToObj(line, ": Error in instproc destroy\n\t ",
	    ReportOption(options, "-errorcode"), " ",
	    ReportOption(options, "-errorinfo"), "\n",
	    static_cast<char *>(nullptr));
    Tcl_WriteObj(err, line);
    Tcl_Flush(err);
}

/*
 * RewindPause --
 *	A deleted coroutine unwinds its frames with its execution environment
 *	in rewind mode, in which no script runs: a destroy method sent from
 *	what the unwinding deletes (the unset trace of a volatile object made
 *	in the coroutine, a command deleted with its frame) would fail without
 *	running. For the guard's lifetime scripts run as anywhere else; the
 *	unwinding goes on afterwards.
 */
class RewindPause {
public:
    explicit RewindPause(Tcl_Interp *interp)
	    : env_(reinterpret_cast<Interp *>(interp)->execEnvPtr),
	      rewind_(env_->rewind) {
	env_->rewind = 0;
    }
    ~RewindPause() { env_->rewind = rewind_; }
    RewindPause(const RewindPause &) = delete;
    RewindPause &operator=(const RewindPause &) = delete;
private:
    ExecEnv *env_;
    int rewind_;
};

/*
 *----------------------------------------------------------------------
 *
 * DestroyMethodRunning --
 *
 *	Whether a destroy method of the object is running: a deletion of its
 *	command from inside (rename [self] "", say) does not send destroy
 *	once more, which would only run the same method again, and again.
 *
 *----------------------------------------------------------------------
 */

static bool
DestroyMethodRunning(Tcl_Interp *interp, IvraObject *obj)
{
    return IvraAnyCallStackEntry(IvraState(interp),
	    [interp, obj](IvraCallStackEntry *e) {
	return e->self == obj && e->cmdToken != nullptr && std::strcmp(
		Tcl_GetCommandName(interp, e->cmdToken), "destroy") == 0;
    });
}

/*
 *----------------------------------------------------------------------
 *
 * IvraCallDestroyMethod --
 *
 *	Sends destroy once; failures are reported on standard error and
 *	counted, they do not stop the destruction. It runs in the middle of
 *	other commands (a namespace deletion, a re-creation, the shutdown), so
 *	the interpreter's result and error state are left as they were.
 *
 *----------------------------------------------------------------------
 */

int
IvraCallDestroyMethod(Tcl_Interp *interp, IvraObject *obj)
{
    IvraRuntimeState *rs = IvraState(interp);
    if (rs->shutdownStage == 2) {
	return TCL_OK;
    }
    if (!rs->destroyEnabled) {
	obj->flags |= OBJ_DESTROY_SENT;
	return TCL_ERROR;
    }
    if ((obj->flags & OBJ_DESTROY_SENT) || DestroyMethodRunning(interp, obj)) {
	return TCL_OK;
    }
    /* The method may destroy the object: keep its record and name. */
    IvraRecordRef keep(obj);
    IvraObjRef keepName(obj->nameObj);
    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
    int result;
    {
	RewindPause pause(interp);
	result = IvraSendMethod(obj, interp,
		IvraGlobalName(interp, IVRA_DESTROY), 2, nullptr, 0);
    }
    rs = IvraState(interp);		/* gone if it took Ivra down */
    if (rs == nullptr) {
	Tcl_DiscardInterpState(saved);
	return result;
    }
    if (result != TCL_OK) {
	ReportDestroyError(interp, keepName.get(), result);
	if (++rs->destroyErrors > IVRA_MAX_DESTROY_ERRORS) {
	    ReportDestroyLoop(interp, rs);
	}
    } else if (rs->destroyErrors > 0) {
	rs->destroyErrors--;
    }
    Tcl_RestoreInterpState(interp, saved);
    return result;
}

/*
 * Child objects are destroyed depth first, as the recursion of record
 * phases would do it: an object's record phase destroys its children,
 * whose record phases destroy theirs (or, while the child's own destroy
 * method runs, its instdestroy does). Each nesting costs C stack and Tcl
 * evaluation levels (the destroy message runs scripts), so past a few
 * dozen levels the destruction of a child stops short: it clears the
 * child's namespace and puts the child's own children on the work list of
 * the innermost running child destruction, with the child itself when its
 * record phase is to end after them, and returns. That loop destroys them
 * in turn, so a chain of any depth is taken down at a fixed depth of the
 * C stack; below the bound, a destroy method still sees its children gone
 * when its next returns.
 */
enum { IVRA_NESTED_DESTROY_LIMIT = 50 };

struct DestroyFrame {
    IvraObject *obj;			/* held; NULL: only the children */
    std::vector<Command *> children;	/* held, still to destroy */
    size_t nextChild;
};

struct IvraDestroyWork {
    std::vector<DestroyFrame> frames;
    IvraObject *child;			/* being destroyed by this loop */
    IvraDestroyWork *outer;
};

/*
 *----------------------------------------------------------------------
 *
 * ChildCommands --
 *
 *	The live object commands of the namespace, each held (the destroy
 *	methods change the table), or none without a namespace.
 *
 *----------------------------------------------------------------------
 */

static std::vector<Command *>
ChildCommands(Tcl_Namespace *ns)
{
    std::vector<Command *> children;
    if (ns == nullptr) {
	return children;
    }
    Namespace *nsPtr = reinterpret_cast<Namespace *>(ns);
    Tcl_HashSearch search;
    for (Tcl_HashEntry *h = Tcl_FirstHashEntry(&nsPtr->cmdTable, &search);
	    h != nullptr; h = Tcl_NextHashEntry(&search)) {
	Command *cmdPtr = static_cast<Command *>(Tcl_GetHashValue(h));
	if (IvraObjectOfCommand(reinterpret_cast<Tcl_Command>(cmdPtr),
		IVRA_CMD_LIVE) != nullptr) {
	    IvraHoldCommand(cmdPtr);
	    children.push_back(cmdPtr);
	}
    }
    return children;
}

/*
 *----------------------------------------------------------------------
 *
 * DestroyChild --
 *
 *	Destroys the object of one child command, unless the command was
 *	deleted or renamed meanwhile: asked with destroy first, forced when
 *	that fails; directly in the hard stage. Returns 0 when a destroy
 *	method took the object system down.
 *
 *----------------------------------------------------------------------
 */

static int
DestroyChild(Tcl_Interp *interp, IvraDestroyWork *work, Command *cmdPtr)
{
    IvraRuntimeState *rs = IvraState(interp);
    IvraObject *child = IvraObjectOfCommand(reinterpret_cast<Tcl_Command>(cmdPtr),
		IVRA_CMD_LIVE);
    if (child == nullptr) {
	return 1;
    }
    IvraRecordRef keep(child);		/* its destroy method may free it */
    work->child = child;
    if (rs->shutdownStage == 2) {
	Tcl_Command token = child->cmdToken;
	child->cmdToken = nullptr;
	if (token != nullptr) {
	    Tcl_DeleteCommandFromToken(interp, token);
	}
    } else if (child->liveInterp != nullptr && child->cmdToken != nullptr
	    && !(child->flags & OBJ_DESTROY_SENT)
	    && IvraCallDestroyMethod(interp, child) != TCL_OK) {
	child->flags |= OBJ_DESTROY_SENT;
	if (child->liveInterp != nullptr) {
	    IvraScheduleObjectDestruction(interp, child);
	}
    }
    work->child = nullptr;
    return IvraState(interp) != nullptr;
}

/*
 *----------------------------------------------------------------------
 *
 * DeferringWork --
 *
 *	The innermost work list when the object is the child it is
 *	destroying, nested too deep to destroy the object's children here;
 *	otherwise NULL.
 *
 *----------------------------------------------------------------------
 */

static IvraDestroyWork *
DeferringWork(IvraRuntimeState *rs, IvraObject *obj)
{
    IvraDestroyWork *work = rs->destroyWork;
    if (work == nullptr || work->child != obj
	    || rs->destroyNesting < IVRA_NESTED_DESTROY_LIMIT) {
	return nullptr;
    }
    return work;
}

/*
 *----------------------------------------------------------------------
 *
 * DeferChildren --
 *
 *	Leaves the children of an object whose destruction waits for its
 *	running methods to the work list, when that is where they belong.
 *
 *----------------------------------------------------------------------
 */

static int
DeferChildren(Tcl_Interp *interp, IvraObject *obj)
{
    IvraDestroyWork *work = DeferringWork(IvraState(interp), obj);
    if (work == nullptr) {
	return 0;
    }
    work->frames.push_back(DestroyFrame{nullptr,
	    ChildCommands(obj->objNamespace), 0});
    return 1;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraScheduleObjectDestruction --
 *
 *	Deletes the object's command now, or marks its running methods so that
 *	the last one to return deletes it.
 *
 *----------------------------------------------------------------------
 */

void
IvraScheduleObjectDestruction(Tcl_Interp *interp, IvraObject *obj)
{
    int marked = 0;
    IvraAnyCallStackEntry(IvraState(interp), [obj, &marked](
	    IvraCallStackEntry *e) {
	if (e->self == obj) {
	    if (e->deferredCmd == nullptr) {
		e->deferredCmd = obj->cmdToken;
		if (obj->cmdToken != nullptr) {
		    IvraHoldCommand(reinterpret_cast<Command *>(obj->cmdToken));
		}
	    }
	    marked = 1;
	}
	return false;
    });
    if (marked) {
	if (obj->liveInterp != nullptr && obj->objNamespace != nullptr
		&& !DeferChildren(interp, obj)) {
	    IvraDestroyNamespaceChildren(interp, obj->objNamespace);
	}
	return;
    }
    IvraDeleteCommandOf(interp, obj);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraDeleteCommandOf --
 *
 *	Deletes the command of an object whose destruction is due, unless
 *	the object or its command is gone already. Its rename trace comes
 *	off first: Tcl's deletion then calls no trace of the core's.
 *
 *----------------------------------------------------------------------
 */

void
IvraDeleteCommandOf(Tcl_Interp *interp, IvraObject *obj)
{
    Tcl_Command token = obj->cmdToken;
    obj->cmdToken = nullptr;
    if (obj->liveInterp != nullptr && token != nullptr) {
	IvraUnwatchObjectRename(interp, token, obj);
	Tcl_DeleteCommandFromToken(interp, token);
    }
}

/*
 *----------------------------------------------------------------------
 *
 * IvraDeleteObjectCommand --
 *
 *	Deletes the object's command as Tcl's rename to "" would: the object
 *	is sent destroy, and when that leaves it alive (a destroy method
 *	that does not call next, or fails) it is destroyed all the same. A
 *	failing destroy method is reported on standard error, as for any
 *	other deletion of the command. The root classes refuse.
 *
 *----------------------------------------------------------------------
 */

int
IvraDeleteObjectCommand(Tcl_Interp *interp, IvraObject *obj)
{
    if (IsProtectedRoot(IvraState(interp), obj)) {
	return RefuseRoot(interp, obj, "destroy");
    }
    IvraRecordRef keep(obj);
    IvraCallDestroyMethod(interp, obj);
    IvraRuntimeState *rs = IvraState(interp);
    if (rs != nullptr && obj->liveInterp != nullptr
	    && rs->shutdownStage != 1) {
	obj->flags |= OBJ_DESTROY_SENT;
	IvraScheduleObjectDestruction(interp, obj);
    }
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * ClearNamespace --
 *
 *	Deletes the variables and the non-object commands of a namespace;
 *	child objects stay for IvraDestroyNamespaceChildren. The variables
 *	are taken out of the namespace before they are deleted: their unset
 *	traces may clean up, destroy or re-create the object meanwhile, and
 *	find a fresh, empty table in the namespace instead of the one being
 *	emptied here.
 *
 *----------------------------------------------------------------------
 */

static void
ClearNamespace(Tcl_Interp *interp, Tcl_Namespace *ns)
{
    Namespace *nsPtr = reinterpret_cast<Namespace *>(ns);
    IvraNamespaceUse use(nsPtr);	/* the scripts may destroy the object */
    TclVarHashTable vars;
    IvraMoveVarTable(&nsPtr->varTable, &vars, nsPtr);
    TclInitVarHashTable(&nsPtr->varTable, nsPtr);
    TclDeleteVars(reinterpret_cast<Interp *>(interp), &vars);

    /* Delete traces may delete the later commands: each is held. */
    std::vector<Command *> doomed;
    Tcl_HashSearch search;
    for (Tcl_HashEntry *h = Tcl_FirstHashEntry(&nsPtr->cmdTable, &search);
	    h != nullptr; h = Tcl_NextHashEntry(&search)) {
	Command *cmdPtr = static_cast<Command *>(Tcl_GetHashValue(h));
	if (IvraObjectOfCommand(reinterpret_cast<Tcl_Command>(cmdPtr),
		IVRA_CMD_LIVE) == nullptr) {
	    IvraHoldCommand(cmdPtr);
	    doomed.push_back(cmdPtr);
	}
    }
    for (Command *cmdPtr : doomed) {
	if (!(cmdPtr->flags & CMD_IS_DELETED)) {
	    Tcl_DeleteCommandFromToken(interp,
		    reinterpret_cast<Tcl_Command>(cmdPtr));
	}
	IvraReleaseCommand(cmdPtr);
    }
}

static void EndDeferredRecordPhase(Tcl_Interp *interp, IvraObject *obj);
static void ReleaseRecord(IvraObject *obj);

/*
 *----------------------------------------------------------------------
 *
 * IvraDestroyNamespaceChildren --
 *
 *	Destroys the objects whose commands live in the namespace, and the
 *	children that their record phases leave on this loop's work list.
 *
 *----------------------------------------------------------------------
 */

void
IvraDestroyNamespaceChildren(Tcl_Interp *interp, Tcl_Namespace *ns)
{
    IvraRuntimeState *rs = IvraState(interp);
    IvraDestroyWork work;
    work.frames.push_back(DestroyFrame{nullptr, ChildCommands(ns), 0});
    work.child = nullptr;
    work.outer = rs->destroyWork;
    rs->destroyWork = &work;
    rs->destroyNesting++;
    int live = 1;
    while (!work.frames.empty()) {
	DestroyFrame &top = work.frames.back();
	if (top.nextChild < top.children.size()) {
	    Command *cmdPtr = top.children[top.nextChild++];
	    if (live) {
		live = DestroyChild(interp, &work, cmdPtr);
	    }
	    IvraReleaseCommand(cmdPtr);
	    continue;
	}
	IvraObject *obj = top.obj;
	work.frames.pop_back();
	if (obj != nullptr) {
	    if (live) {
		EndDeferredRecordPhase(interp, obj);
	    } else {
		ReleaseRecord(obj);
	    }
	    IvraReleaseObject(obj);
	}
    }
    if (live) {
	rs->destroyWork = work.outer;
	rs->destroyNesting--;
    }
}

/*
 *----------------------------------------------------------------------
 *
 * IvraHasChildObjects --
 *
 *	Whether a command of the object's namespace denotes an object.
 *
 *----------------------------------------------------------------------
 */

int
IvraHasChildObjects(IvraObject *obj)
{
    if (obj->objNamespace == nullptr) {
	return 0;
    }
    Namespace *nsPtr = reinterpret_cast<Namespace *>(obj->objNamespace);
    Tcl_HashSearch search;
    for (Tcl_HashEntry *h = Tcl_FirstHashEntry(&nsPtr->cmdTable, &search);
	    h != nullptr; h = Tcl_NextHashEntry(&search)) {
	if (IvraObjectOfCommand(
		static_cast<Tcl_Command>(Tcl_GetHashValue(h)), IVRA_CMD_LIVE)) {
	    return 1;
	}
    }
    return 0;
}

/*
 *----------------------------------------------------------------------
 *
 * FreeObjectExtras --
 *
 *	Frees what an object holds besides its variables and namespace: the
 *	mixin and filter registrations, the assertions, the cached orders.
 *
 *----------------------------------------------------------------------
 */

static void
FreeObjectExtras(IvraObject *obj)
{
    if (obj->extras != nullptr) {
	IvraFreeObjectRegistrations(obj);
	IvraDeleteAssertionStore(obj->extras->assertionStore);
	IvraFree(obj->extras);
	obj->extras = nullptr;
    }
    IvraFreeObjectOrders(obj);
}

/*
 *----------------------------------------------------------------------
 *
 * FreeClassExtras --
 *
 *	Frees what a class holds for its instances and subclasses: the
 *	parameters, the parameter class, the assertions, the cached orders.
 *
 *----------------------------------------------------------------------
 */

static void
FreeClassExtras(IvraClass *cl)
{
    if (cl->parameterList != nullptr) {
	Tcl_DecrRefCount(cl->parameterList);
	cl->parameterList = nullptr;
    }
    if (cl->extras != nullptr) {
	if (cl->extras->parameterClass != nullptr) {
	    Tcl_DecrRefCount(cl->extras->parameterClass);
	}
	IvraDeleteAssertionStore(cl->extras->assertionStore);
	IvraFree(cl->extras);
	cl->extras = nullptr;
    }
    IvraFlushClassOrders(cl);
}

/*
 *----------------------------------------------------------------------
 *
 * LiveRoot --
 *
 *	::ivra::Object, which takes over the instances of a destroyed class,
 *	unless it is going itself (at the end of the shutdown): they are then
 *	left without a class rather than registered in a freed one.
 *
 *----------------------------------------------------------------------
 */

static IvraClass *
LiveRoot(IvraRuntimeState *rs)
{
    IvraClass *root = rs->rootClass;
    return (root != nullptr && root->object.liveInterp != nullptr)
	    ? root : nullptr;
}

/*
 *----------------------------------------------------------------------
 *
 * ClearObjectStart, ClearObjectEnd --
 *
 *	The parts of clearing an object before and after its children go.
 *	The object leaves its class's instance table last: the unset traces
 *	the clearing runs may give it another class (with the class method)
 *	or destroy its class, which then resets the classes of its instances
 *	only; a record freed later must neither stay registered nor point
 *	at a class gone meanwhile.
 *
 *----------------------------------------------------------------------
 */

static void
ClearObjectStart(Tcl_Interp *interp, IvraObject *obj)
{
    if (obj->objNamespace != nullptr) {
	ClearNamespace(interp, obj->objNamespace);
    }
}

static void
ClearObjectEnd(Tcl_Interp *interp, IvraObject *obj)
{
    IvraRuntimeState *rs = IvraState(interp);
    if (rs != nullptr && obj != IvraAsObject(rs->rootClass)
	    && obj != IvraAsObject(rs->rootMetaclass)) {
	/* Unregistered, it would keep pointing at a class freed later. */
	IvraUnregisterInstance(obj, obj->objClass);
	obj->objClass = nullptr;
    }
    IvraDeletePrivateVars(interp, obj);
    FreeObjectExtras(obj);
    obj->flags &= ~(OBJ_MIXINS_COMPUTED | OBJ_HAS_MIXINS
	    | OBJ_FILTERS_COMPUTED | OBJ_HAS_FILTERS);
}

/*
 *----------------------------------------------------------------------
 *
 * DeferRecordPhase --
 *
 *	Whether the record phase of the object waits on the work list for
 *	its children. If so its namespace is cleared and it is put there,
 *	held, with its children.
 *
 *----------------------------------------------------------------------
 */

static int
DeferRecordPhase(Tcl_Interp *interp, IvraObject *obj)
{
    IvraDestroyWork *work = DeferringWork(IvraState(interp), obj);
    if (work == nullptr) {
	return 0;
    }
    IvraRetainObject(obj);
    ClearObjectStart(interp, obj);
    work->frames.push_back(DestroyFrame{obj,
	    ChildCommands(obj->objNamespace), 0});
    return 1;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraClearObjectRecord --
 *
 *	Releases what an object owns apart from its identity.
 *
 *----------------------------------------------------------------------
 */

void
IvraClearObjectRecord(Tcl_Interp *interp, IvraObject *obj)
{
    ClearObjectStart(interp, obj);
    if (obj->objNamespace != nullptr) {
	IvraDestroyNamespaceChildren(interp, obj->objNamespace);
    }
    ClearObjectEnd(interp, obj);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraClearClassRecord --
 *
 *	Releases what a class owns: its methods, its graph links (orphaned
 *	subclasses derive from ::ivra::Object), its instances (now instances
 *	of ::ivra::Object), parameters and orders.
 *
 *----------------------------------------------------------------------
 */

void
IvraClearClassRecord(Tcl_Interp *interp, IvraClass *cl)
{
    IvraRuntimeState *rs = IvraState(interp);
    if (cl->extras != nullptr) {
	IvraFreeClassRegistrations(interp, cl);
    }
    if (cl->classNamespace != nullptr) {
	ClearNamespace(interp, cl->classNamespace);
	if (cl->classNamespace != nullptr) {
	    IvraDestroyNamespaceChildren(interp, cl->classNamespace);
	}
    }
    std::vector<IvraObject *> instances;
    Tcl_HashSearch search;
    for (Tcl_HashEntry *h = Tcl_FirstHashEntry(&cl->instanceTable, &search);
	    h != nullptr; h = Tcl_NextHashEntry(&search)) {
	instances.push_back(reinterpret_cast<IvraObject *>(
		Tcl_GetHashKey(&cl->instanceTable, h)));
    }
    /*
     * The table stays valid, empty: the class's destroy method and the
     * scripts its release runs may still look up or unregister instances.
     */
    Tcl_DeleteHashTable(&cl->instanceTable);
    Tcl_InitHashTable(&cl->instanceTable, TCL_ONE_WORD_KEYS);
    IvraClass *heir = LiveRoot(rs);
    for (IvraObject *inst : instances) {
	inst->objClass = nullptr;
	if (cl != rs->rootClass && inst != &cl->object
		&& inst->cmdToken != nullptr && heir != nullptr
		&& inst != IvraAsObject(heir)) {
	    IvraRegisterInstance(inst, heir);
	}
    }
    FreeClassExtras(cl);
    while (cl->subClasses != nullptr) {
	IvraClass *sub = cl->subClasses->cls;
	IvraUnlinkSuperclass(sub, cl);
	if (sub->superClasses == nullptr && cl != rs->rootClass
		&& rs->rootClass != nullptr) {
	    IvraLinkSuperclass(sub, rs->rootClass);
	}
    }
    while (cl->superClasses != nullptr) {
	IvraUnlinkSuperclass(cl, cl->superClasses->cls);
    }
}

/*
 *----------------------------------------------------------------------
 *
 * ReleaseRecord --
 *
 *	The last step of a record's end: its name stops caching it, and the
 *	record (with the name, now a plain string) is freed once the last
 *	holder lets go of it. The command's reference, released last, keeps
 *	the record while the name's goes.
 *
 *----------------------------------------------------------------------
 */

static void
ReleaseRecord(IvraObject *obj)
{
    Tcl_Obj *nameObj = obj->nameObj;
    obj->flags |= OBJ_DELETED;
    (void) Tcl_GetString(nameObj);
    if (nameObj->typePtr == &ivraObjectType
	    && nameObj->internalRep.otherValuePtr == obj) {
	TclFreeIntRep(nameObj);
    }
    IvraReleaseObject(obj);
}

/*
 *----------------------------------------------------------------------
 *
 * ReleaseLateState --
 *
 *	The scripts the release itself runs (unset traces, destroy methods of
 *	children, delete traces of methods) may give the record registrations,
 *	conditions, variables or filter and mixin stack nodes (which their
 *	dispatches leave to the release once the object is going) again
 *	after they were released: those go with the record too.
 *
 *----------------------------------------------------------------------
 */

static void
ReleaseLateState(Tcl_Interp *interp, IvraObject *obj)
{
    ClearObjectEnd(interp, obj);	/* runs unset traces */
    if (obj->flags & OBJ_IS_CLASS) {
	IvraClass *cl = reinterpret_cast<IvraClass *>(obj);
	if (cl->extras != nullptr) {
	    IvraFreeClassRegistrations(interp, cl);
	}
	FreeClassExtras(cl);
    }
    IvraPopInterceptStacks(interp, obj);	/* after the last script */
}

/*
 *----------------------------------------------------------------------
 *
 * ReleaseInDeletedInterp --
 *
 *	The interpreter is being deleted: no scripts can run and Tcl removes
 *	the namespaces itself, so only memory of the record is released and
 *	the other records stop pointing at it.
 *
 *----------------------------------------------------------------------
 */

static void
ReleaseInDeletedInterp(Tcl_Interp *interp, IvraObject *obj)
{
    IvraRuntimeState *rs = IvraState(interp);
    if (obj->objClass != nullptr) {
	IvraUnregisterInstance(obj, obj->objClass);
	obj->objClass = nullptr;
    }
    IvraDeletePrivateVars(interp, obj);
    FreeObjectExtras(obj);
    if (obj->objNamespace != nullptr) {
	obj->objNamespace->clientData = nullptr;
	obj->objNamespace = nullptr;
    }
    if (obj->flags & OBJ_IS_CLASS) {
	IvraClass *cl = reinterpret_cast<IvraClass *>(obj);
	if (rs != nullptr) {
	    if (cl == rs->rootClass) {
		rs->rootClass = nullptr;
	    } else if (cl == rs->rootMetaclass) {
		rs->rootMetaclass = nullptr;
	    }
	}
	if (cl->extras != nullptr) {
	    IvraFreeClassRegistrations(interp, cl);
	}
	Tcl_HashSearch search;
	for (Tcl_HashEntry *h = Tcl_FirstHashEntry(&cl->instanceTable,
		&search); h != nullptr; h = Tcl_NextHashEntry(&search)) {
	    reinterpret_cast<IvraObject *>(
		    Tcl_GetHashKey(&cl->instanceTable, h))->objClass = nullptr;
	}
	Tcl_DeleteHashTable(&cl->instanceTable);
	FreeClassExtras(cl);
	while (cl->subClasses != nullptr) {
	    IvraUnlinkSuperclass(cl->subClasses->cls, cl);
	}
	while (cl->superClasses != nullptr) {
	    IvraUnlinkSuperclass(cl, cl->superClasses->cls);
	}
	if (cl->classNamespace != nullptr) {
	    cl->classNamespace->clientData = nullptr;
	    cl->classNamespace = nullptr;
	}
    }
    ReleaseRecord(obj);
}

/*
 *----------------------------------------------------------------------
 *
 * EndRecordPhase --
 *
 *	The steps after the object's contents are gone.
 *
 *	This runs only for the delete callback of the object's own command
 *	(the class variant hands on to it from its callback), so no other
 *	command can still call back into the record: a command of the same
 *	name made meanwhile by a destroy method belongs to a new record.
 *
 *----------------------------------------------------------------------
 */

static void
EndRecordPhase(Tcl_Interp *interp, IvraObject *obj)
{
    IvraPopInterceptStacks(interp, obj);
    if (obj->objNamespace != nullptr) {
	Tcl_Namespace *ns = obj->objNamespace;
	obj->objNamespace = nullptr;
	IvraDeleteMarkedNamespace(ns);
    }
    ReleaseLateState(interp, obj);
    ReleaseRecord(obj);
}

/*
 *----------------------------------------------------------------------
 *
 * EndDeferredRecordPhase --
 *
 *	The rest of a record phase that waited on a work list for the
 *	object's children.
 *
 *----------------------------------------------------------------------
 */

static void
EndDeferredRecordPhase(Tcl_Interp *interp, IvraObject *obj)
{
    ClearObjectEnd(interp, obj);
    EndRecordPhase(interp, obj);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraDestroyObjectRecord --
 *
 *	The delete callback of a plain object's command.
 *
 *----------------------------------------------------------------------
 */

void
IvraDestroyObjectRecord(ClientData clientData)
{
    IvraObject *obj = static_cast<IvraObject *>(clientData);
    if (obj == nullptr || obj->liveInterp == nullptr) {
	return;
    }
    Tcl_Interp *interp = obj->liveInterp;
    obj->liveInterp = nullptr;
    if (Tcl_InterpDeleted(interp) || IvraState(interp) == nullptr) {
	ReleaseInDeletedInterp(interp, obj);
	return;
    }
    IvraRecordRef keep(obj);
    if (!(obj->flags & OBJ_DESTROY_SENT)) {
	IvraCallDestroyMethod(interp, obj);
	obj->cmdToken = nullptr;
    }
    if (IvraState(interp) != nullptr && DeferRecordPhase(interp, obj)) {
	return;
    }
    IvraClearObjectRecord(interp, obj);
    EndRecordPhase(interp, obj);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraDestroyClassRecord --
 *
 *	The delete callback of a class's command.
 *
 *----------------------------------------------------------------------
 */

void
IvraDestroyClassRecord(ClientData clientData)
{
    IvraClass *cl = static_cast<IvraClass *>(clientData);
    if (cl == nullptr || cl->object.liveInterp == nullptr) {
	return;
    }
    Tcl_Interp *interp = cl->object.liveInterp;
    if (Tcl_InterpDeleted(interp) || IvraState(interp) == nullptr) {
	cl->object.liveInterp = nullptr;
	ReleaseInDeletedInterp(interp, &cl->object);
	return;
    }
    if (IsProtectedRoot(IvraState(interp), &cl->object)) {
	/*
	 * A script deleted the command of a root class (with its namespace,
	 * say); nothing works without it. At global level, with no method
	 * nor any other frame running, the object system is taken down as at
	 * exit (which pops every frame). Under running frames (a method, a
	 * procedure calling uplevel #0, a coroutine) that cannot be done, so
	 * the record stays as it is, only without its command, for the
	 * shutdown. Either way the shutdown cannot delete this command again,
	 * so the record outlives it: a small loss against calls reaching
	 * freed records.
	 */
	IvraRuntimeState *rs = IvraState(interp);
	Interp *iPtr = reinterpret_cast<Interp *>(interp);
	cl->object.cmdToken = nullptr;
	if (IvraCallStackEmpty(rs) && iPtr->framePtr == iPtr->rootFramePtr
		&& iPtr->varFramePtr == iPtr->rootFramePtr) {
	    IvraShutdown(interp);
	}
	return;
    }
    /*
     * While the destroy method and the class part's release run, the class
     * counts as destroyed, as an object does in its own record phase: no
     * new instances, and no second record phase from the scripts.
     */
    IvraRecordRef keep(&cl->object);
    cl->object.liveInterp = nullptr;
    if (!(cl->object.flags & OBJ_DESTROY_SENT)) {
	IvraCallDestroyMethod(interp, &cl->object);
    }
    IvraClearClassRecord(interp, cl);
    Tcl_Namespace *classNs = cl->classNamespace;
    cl->classNamespace = nullptr;
    cl->object.liveInterp = interp;
    IvraDestroyObjectRecord(cl);
    if (classNs != nullptr) {
	IvraDeleteMarkedNamespace(classNs);
	ReleaseLateState(interp, &cl->object);
    }
}

/*
 *----------------------------------------------------------------------
 *
 * IvraDestroyMethod --
 *
 *	destroy ?args? -- asks the class to instdestroy the object.
 *
 *----------------------------------------------------------------------
 */

int
IvraDestroyMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraObject *obj = IvraMethodObject(interp, cd, objc, objv, 0, -1, nullptr);
    if (obj == nullptr) {
	return TCL_ERROR;
    }
    IvraClass *cl = obj->objClass ? obj->objClass
	    : IvraState(interp)->rootClass;
    /* instdestroy finds the object by its name value, which must lead to
     * this record also where no command of that name stands: a hidden
     * command, one exposed under another name, or another object's. */
    Tcl_Obj *nameObj = obj->nameObj;
    if (nameObj->typePtr != &ivraObjectType
	    || nameObj->internalRep.otherValuePtr != obj) {
	IvraCacheObjectInValue(nameObj, obj);
    }
    return IvraSendMethodWithArg(&cl->object, interp,
	    IvraGlobalName(interp, IVRA_INSTDESTROY), obj->nameObj, objc + 2,
	    objv + 1, 0);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraInstdestroyMethod --
 *
 *	instdestroy <obj/cl>
 *
 *----------------------------------------------------------------------
 */

int
IvraInstdestroyMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraClass *cl = IvraMethodClass(interp, cd, objc, objv, 2, -1,
	    "instdestroy <obj/cl>");
    if (cl == nullptr) {
	return TCL_ERROR;
    }
    IvraObject *obj;
    if (IvraGetObjectFromValue(interp, objv[1], &obj) != TCL_OK) {
	return IvraVarErrMsg(interp, "Can't destroy object ",
		TclGetString(objv[1]), " that does not exist.",
		static_cast<char *>(nullptr));
    }
    IvraRuntimeState *rs = IvraState(interp);
    if (IsProtectedRoot(rs, obj)) {
	return RefuseRoot(interp, obj, "destroy");
    }
    obj->flags |= OBJ_DESTROY_SENT;
    rs->destroyedInCommand = 1;
    if (rs->shutdownStage != 1) {
	IvraScheduleObjectDestruction(interp, obj);
    }
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraCleanupMethod --
 *
 *	cleanup -- resets the receiver to a freshly created state, keeping its
 *	record, command, name and namespace.
 *
 *----------------------------------------------------------------------
 */

int
IvraCleanupMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraObject *obj = IvraMethodObject(interp, cd, objc, objv, 0, -1, nullptr);
    if (obj == nullptr) {
	return TCL_ERROR;
    }
    IvraRuntimeState *rs = IvraState(interp);
    if (IsProtectedRoot(rs, obj)) {
	return RefuseRoot(interp, obj, "clean up");
    }
    if (obj->liveInterp == nullptr) {
	return IvraDestroyedError(interp, "clean up", obj->nameObj,
		"is being destroyed");
    }
    IvraObjRef keepName(obj->nameObj);
    IvraRecordRef keep(obj);
    int isClass = (obj->flags & OBJ_IS_CLASS) != 0;
    IvraClass *cl = obj->objClass;
    IvraRecordRef keepClass(IvraAsObject(cl));
    IvraClearObjectRecord(interp, obj);
    /*
     * Unset traces and destroy methods of children ran meanwhile: they may
     * have destroyed the object, re-created it (registering it in a class
     * again), or destroyed its class, whose instances become instances of
     * ::ivra::Object then.
     */
    if (obj->liveInterp == nullptr) {
	return IvraDestroyedError(interp, "clean up", keepName.get(),
		"was destroyed");
    }
    IvraUnregisterInstance(obj, obj->objClass);	/* re-created meanwhile */
    if (cl != nullptr && cl->object.liveInterp == nullptr) {
	cl = LiveRoot(rs);
    }
    IvraInitObjectPart(interp, obj, cl);
    if (isClass) {
	IvraClass *self = reinterpret_cast<IvraClass *>(obj);
	IvraClearClassRecord(interp, self);
	IvraInitClassPart(interp, self);
    }
    return TCL_OK;
}

/*
 * A volatile tie: the unset trace of one variable and the object that goes
 * with it. The runtime state lists the ties of its interpreter, so that a
 * move hands an object's ties to its copy. The variables of a deleted
 * interpreter may go after its state: the state then lets go of its ties,
 * which their traces free alone.
 */
struct IvraVolatileTie {
    Tcl_Obj *nameObj;			/* the object's name value, held */
    IvraObject *owner;			/* held, so no other record gets its
					 * address while the tie compares it */
    IvraVolatileTie *next;		/* in the state's list */
    IvraRuntimeState *rs;		/* NULL once the state let go */
};

/*
 *----------------------------------------------------------------------
 *
 * UnlinkTie, IvraDetachVolatileTies --
 *
 *	Takes a tie off its state's list; lets go of every tie of a state
 *	being freed.
 *
 *----------------------------------------------------------------------
 */

static void
UnlinkTie(IvraVolatileTie *tie)
{
    if (tie->rs == nullptr) {
	return;
    }
    for (IvraVolatileTie **p = &tie->rs->volatileTies; *p != nullptr;
	    p = &(*p)->next) {
	if (*p == tie) {
	    *p = tie->next;
	    break;
	}
    }
    tie->rs = nullptr;
}

void
IvraDetachVolatileTies(IvraRuntimeState *rs)
{
    for (IvraVolatileTie *tie = rs->volatileTies; tie != nullptr;
	    tie = tie->next) {
	tie->rs = nullptr;
    }
    rs->volatileTies = nullptr;
}

/*
 *----------------------------------------------------------------------
 *
 * VolatileUnsetTrace --
 *
 *	Unset trace of the variable that volatile ties an object to: the
 *	object is destroyed when the variable goes, typically when the frame
 *	of the procedure that made the object ends. The trace owns its tie;
 *	Tcl ignores the message.
 *
 *----------------------------------------------------------------------
 */

static char *
VolatileUnsetTrace(ClientData cd, Tcl_Interp *interp, const char *,
	const char *, int flags)
{
    IvraVolatileTie *tie = static_cast<IvraVolatileTie *>(cd);
    const char *msg = nullptr;
    IvraObject *obj;

    UnlinkTie(tie);			/* no move hands it on meanwhile */
    if ((flags & TCL_INTERP_DESTROYED) || Tcl_InterpDeleted(interp)
	    || IvraState(interp) == nullptr) {
	/* Nothing can be sent any more; the teardown takes the object. */
    } else if (IvraGetObjectFromValue(interp, tie->nameObj, &obj) == TCL_OK) {
	Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
	RewindPause pause(interp);
	if (IvraSendMethod(obj, interp, IvraGlobalName(interp, IVRA_DESTROY),
		2, nullptr, 0) != TCL_OK) {
	    msg = "Destroy for volatile object failed";
	}
	Tcl_RestoreInterpState(interp, saved);
    } else {
	msg = "No Ivra Object passed";
    }
    Tcl_DecrRefCount(tie->nameObj);
    IvraReleaseObject(tie->owner);
    IvraFree(tie);
    return const_cast<char *>(msg);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraVolatileMethod --
 *
 *	volatile -- ties the receiver's life to a variable named after the tail
 *	of its name in the caller's variable frame.
 *
 *----------------------------------------------------------------------
 */

int
IvraVolatileMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraObject *obj = IvraMethodObject(interp, cd, objc, objv, 1, 1,
	    "volatile");
    if (obj == nullptr) {
	return TCL_ERROR;
    }
    const char *fullName = IvraObjName(obj);
    const char *tail = std::strrchr(fullName, ':');
    tail = (tail != nullptr) ? tail + 1 : fullName;
    if (Tcl_SetVar2(interp, tail, nullptr, fullName, TCL_LEAVE_ERR_MSG)
	    == nullptr) {
	return TCL_ERROR;
    }
    IvraVolatileTie *tie = static_cast<IvraVolatileTie *>(
	    IvraAlloc(sizeof(IvraVolatileTie)));
    tie->nameObj = obj->nameObj;
    Tcl_IncrRefCount(tie->nameObj);
    tie->owner = obj;
    IvraRetainObject(obj);
    int result = Tcl_TraceVar2(interp, tail, nullptr, TCL_TRACE_UNSETS,
	    VolatileUnsetTrace, tie);
    if (result != TCL_OK) {
	Tcl_DecrRefCount(tie->nameObj);
	IvraReleaseObject(obj);
	IvraFree(tie);
	return result;
    }
    IvraRuntimeState *rs = IvraState(interp);
    tie->rs = rs;
    tie->next = rs->volatileTies;
    rs->volatileTies = tie;
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraVolatileMoveCmd --
 *
 *	::ivra::volatile_move fromObj toObj: the move of the script library
 *	hands the volatile ties of the object it moves to the copy, before
 *	it destroys the original, so that the copy goes when the frame that
 *	made the original returns.
 *
 *----------------------------------------------------------------------
 */

int
IvraVolatileMoveCmd(ClientData, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    if (objc != 3) {
	return IvraObjErrArgCnt(interp, nullptr,
		"volatile_move fromObj toObj");
    }
    IvraObject *objs[2];
    for (int i = 0; i < 2; i++) {
	if (IvraGetObjectFromValue(interp, objv[i + 1], &objs[i]) != TCL_OK) {
	    return IvraVarErrMsg(interp, "volatile_move: ",
		    TclGetString(objv[i + 1]), " is no object",
		    static_cast<char *>(nullptr));
	}
    }
    IvraObject *from = objs[0], *to = objs[1];
    for (IvraVolatileTie *tie = IvraState(interp)->volatileTies;
	    tie != nullptr; tie = tie->next) {
	if (tie->owner == from && from != to) {
	    Tcl_IncrRefCount(to->nameObj);
	    Tcl_DecrRefCount(tie->nameObj);
	    tie->nameObj = to->nameObj;
	    IvraRetainObject(to);
	    IvraReleaseObject(from);
	    tie->owner = to;
	}
    }
    return TCL_OK;
}
