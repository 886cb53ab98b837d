/*
 * ivraInit.cpp --
 *
 *	Package initialisation and shutdown. Ivra_Init builds the runtime
 *	state of an interpreter, the system namespaces, the root class and
 *	root metaclass with their compiled methods, the utility commands, the
 *	parameter class, and evaluates the predefined script. Shutdown runs at
 *	thread or process exit, in the interpreter's own thread: it sends
 *	destroy to every object, then to every class (soft stage), deletes
 *	what remains in dependency order (hard stage), and frees the state.
 *	An interpreter deleted before that (a slave, say) is torn down by Tcl
 *	itself; then only memory is released.
 */

#include "ivraInt.h"
#include "ivraTclStubs.h"

#include <cstdio>
#include <cstring>
#include <vector>

#ifndef IVRA_LIB_DEFAULT
#define IVRA_LIB_DEFAULT "/usr/local/lib/tcltk/ivra1.0"
#endif

const char *const ivraNames[IVRA_NAME_COUNT] = {
    "", "unknown", "create", "destroy", "instdestroy", "alloc", "init",
    "instvar", "interp", "__autonames", "0", "1", "move", "self", "class",
    "recreate", "self class", "self proc", "::ivra::Class::Parameter",
    "default", "searchDefaults", "__exitHandler", "cleanup", "configure",
    "filter", "instfilter", "instproc", "proc", "mkGetterSetter", "format",
    "__#", "incr", "info", "rename", "subst", "uplevel", "upvar", "::expr"
};

/*
 * The compiled methods of the root classes, in registration order.
 */
struct MethodEntry {
    const char *name;
    Tcl_ObjCmdProc *proc;
};

static const MethodEntry objectMethods[] = {
    {"autoname", IvraAutonameMethod}, {"check", IvraCheckMethod},
    {"class", IvraClassMethod}, {"cleanup", IvraCleanupMethod},
    {"configure", IvraConfigureMethod}, {"destroy", IvraDestroyMethod},
    {"exists", IvraExistsMethod}, {"filter", IvraFilterMethod},
    {"filterguard", IvraFilterguardMethod},
    {"filtersearch", IvraFiltersearchMethod},
    {"getGuardedScope", IvraGetGuardedScopeMethod},
    {"incr", IvraIncrMethod}, {"info", IvraObjInfoMethod},
    {"instvar", IvraInstvarMethod}, {"invar", IvraInvarMethod},
    {"isclass", IvraIsclassMethod}, {"ismetaclass", IvraIsmetaclassMethod},
    {"isobject", IvraIsobjectMethod}, {"istype", IvraIstypeMethod},
    {"ismixin", IvraIsmixinMethod}, {"mixin", IvraMixinMethod},
    {"noinit", IvraNoinitMethod}, {"parametercmd", IvraParametercmdMethod},
    {"proc", IvraProcMethod}, {"procsearch", IvraProcsearchMethod},
    {"requireNamespace", IvraRequireNamespaceMethod},
    {"set", IvraSetMethod}, {"tclcmd", IvraTclcmdMethod},
    {"unset", IvraUnsetMethod}, {"volatile", IvraVolatileMethod},
    {"vwait", IvraVwaitMethod},
};

static const MethodEntry classMethods[] = {
    {"alloc", IvraAllocMethod}, {"create", IvraCreateMethod},
    {"new", IvraNewMethod}, {"info", IvraClassInfoMethod},
    {"instdestroy", IvraInstdestroyMethod},
    {"instfilter", IvraInstfilterMethod},
    {"instfilterguard", IvraInstfilterguardMethod},
    {"instinvar", IvraInstinvarMethod}, {"instmixin", IvraInstmixinMethod},
    {"instparametercmd", IvraInstparametercmdMethod},
    {"instproc", IvraInstprocMethod}, {"insttclcmd", IvraInsttclcmdMethod},
    {"parameter", IvraParameterMethod},
    {"parameterclass", IvraParameterclassMethod},
    {"recreate", IvraRecreateMethod}, {"superclass", IvraSuperclassMethod},
    {"unknown", IvraClassUnknownMethod},
};

/*
 * Utility commands in ::ivra. Those with an NR procedure can run methods
 * that yield. Those that reach outside the interpreter (making
 * interpreters, writing to the process's standard error) are left out of
 * a safe interpreter, as Tcl leaves out its own.
 */
struct CommandEntry {
    const char *name;
    Tcl_ObjCmdProc *proc;
    Tcl_ObjCmdProc *nreProc;
    bool unsafe;
};

/*
 *----------------------------------------------------------------------
 *
 * CreateCommands --
 *
 *	Creates the table's commands, as NR commands where the entry has an
 *	NR procedure; in a safe interpreter only the safe ones.
 *
 *----------------------------------------------------------------------
 */

static void
CreateCommands(Tcl_Interp *interp, const CommandEntry *table, size_t n)
{
    int safe = Tcl_IsSafe(interp);
    for (size_t i = 0; i < n; i++) {
	if (safe && table[i].unsafe) {
	    continue;
	}
	if (table[i].nreProc != nullptr) {
	    Tcl_NRCreateCommand(interp, table[i].name, table[i].proc,
		    table[i].nreProc, nullptr, nullptr);
	} else {
	    Tcl_CreateObjCommand(interp, table[i].name, table[i].proc, nullptr,
		    nullptr);
	}
    }
}

/*
 * Exit handling. An interpreter and its records belong to the thread that
 * made it, so each thread keeps the list of its interpreters that loaded
 * the package and only that thread ever shuts them down: its thread exit
 * handler when the thread ends, the process exit handler when the thread
 * ends the process. Interpreters of other threads, which may still be
 * running, are not touched. The list holds only interpreters whose
 * shutdown has not begun; Tcl's own deletion of an interpreter takes it
 * off as well.
 */
struct ThreadInterps {
    IvraRuntimeState *first;
    int handlerRegistered;		/* this thread's exit handler */
};
static Tcl_ThreadDataKey threadInterpsKey;
static int exitHandlerRegistered = 0;
TCL_DECLARE_MUTEX(exitMutex)

static void InterpDeleted(ClientData clientData, Tcl_Interp *interp);

/*
 *----------------------------------------------------------------------
 *
 * CurrentThreadInterps --
 *
 *	The calling thread's list, made empty on first use.
 *
 *----------------------------------------------------------------------
 */

static ThreadInterps *
CurrentThreadInterps(void)
{
    return static_cast<ThreadInterps *>(Tcl_GetThreadData(&threadInterpsKey,
	    sizeof(ThreadInterps)));
}

/*
 *----------------------------------------------------------------------
 *
 * LeaveThreadList --
 *
 *	Takes the state off its thread's list; nothing when it is not there.
 *
 *----------------------------------------------------------------------
 */

static void
LeaveThreadList(IvraRuntimeState *rs)
{
    for (IvraRuntimeState **p = &CurrentThreadInterps()->first; *p != nullptr;
	    p = &(*p)->nextInThread) {
	if (*p == rs) {
	    *p = rs->nextInThread;
	    rs->nextInThread = nullptr;
	    return;
	}
    }
}

/*
 *----------------------------------------------------------------------
 *
 * FreeRuntimeState --
 *
 *	Frees the state and cancels the callback that refers to it. The state
 *	is passed in: in a deleted interpreter the global namespace is gone.
 *
 *----------------------------------------------------------------------
 */

static void
FreeRuntimeState(Tcl_Interp *interp, IvraRuntimeState *rs, int deleted)
{
    LeaveThreadList(rs);
    IvraDetachVolatileTies(rs);
    IvraFreeCompiled(interp, rs);
    for (int i = 0; i < IVRA_NAME_COUNT; i++) {
	Tcl_DecrRefCount(rs->nameObjs[i]);
    }
    IvraFree(rs->nameObjs);
    IvraFreeCallStack(rs);
    IvraFreeConditionScripts(rs);
    IvraPoolDrain(&rs->filterNodes);
    IvraPoolDrain(&rs->mixinNodes);
    IvraFree(rs);
    if (!deleted) {
	reinterpret_cast<Interp *>(interp)->globalNsPtr->clientData = nullptr;
	Tcl_DontCallWhenDeleted(interp, InterpDeleted, rs);
    }
}

/*
 *----------------------------------------------------------------------
 *
 * InterpDeleted --
 *
 *	Tcl has deleted the commands and namespaces of the interpreter (the
 *	records were released by their delete callbacks); what is left is the
 *	state itself.
 *
 *----------------------------------------------------------------------
 */

static void
InterpDeleted(ClientData clientData, Tcl_Interp *interp)
{
    FreeRuntimeState(interp, static_cast<IvraRuntimeState *>(clientData), 1);
}

/*
 *----------------------------------------------------------------------
 *
 * ShutdownThreadInterps --
 *
 *	The exit handler of both kinds: shuts down the interpreters of the
 *	calling thread, the latest first. A shutdown leaves the list as it
 *	begins, and may delete or create other interpreters of the thread, so
 *	the list is read afresh each time.
 *
 *----------------------------------------------------------------------
 */

static void
ShutdownThreadInterps(ClientData)
{
    ThreadInterps *ti = CurrentThreadInterps();
    while (ti->first != nullptr) {
	IvraShutdown(ti->first->interp);
    }
}

/*
 *----------------------------------------------------------------------
 *
 * RegisterExitHandlers --
 *
 *	Puts the interpreter on its thread's list; registers the thread's exit
 *	handler once per thread and the process exit handler once per process;
 *	adds the interpreter's deletion callback.
 *
 *----------------------------------------------------------------------
 */

static void
RegisterExitHandlers(Tcl_Interp *interp, IvraRuntimeState *rs)
{
    Tcl_MutexLock(&exitMutex);
    if (!exitHandlerRegistered) {
	Tcl_CreateExitHandler(ShutdownThreadInterps, nullptr);
	exitHandlerRegistered = 1;
    }
    Tcl_MutexUnlock(&exitMutex);
    ThreadInterps *ti = CurrentThreadInterps();
    if (!ti->handlerRegistered) {
	Tcl_CreateThreadExitHandler(ShutdownThreadInterps, nullptr);
	ti->handlerRegistered = 1;
    }
    rs->interp = interp;
    rs->nextInThread = ti->first;
    ti->first = rs;
    Tcl_CallWhenDeleted(interp, InterpDeleted, rs);
}

/*
 * ShutdownObjects --
 *	The objects that one collection met, each held while the collection
 *	lives (the destroy methods and delete traces that run meanwhile may
 *	free records). They are listed in an order that does not depend on
 *	where records lie in memory: by their commands, namespace after
 *	namespace from the global one, parents before their children; then
 *	any that only the instance tables know of (a hidden command, say).
 */
class ShutdownObjects {
public:
    ShutdownObjects() { Tcl_InitHashTable(&met_, TCL_ONE_WORD_KEYS); }
    ~ShutdownObjects() {
	for (IvraObject *obj : records_) IvraReleaseObject(obj);
	Tcl_DeleteHashTable(&met_);
    }
    ShutdownObjects(const ShutdownObjects &) = delete;
    ShutdownObjects &operator=(const ShutdownObjects &) = delete;
    void Collect(Tcl_Interp *interp, IvraClass *root);
    const std::vector<IvraObject *> &Records() const { return records_; }
private:
    void Add(IvraObject *obj);
    Tcl_HashTable met_;			/* the records listed */
    std::vector<IvraObject *> records_;	/* held */
};

void
ShutdownObjects::Add(IvraObject *obj)
{
    int isNew;
    Tcl_CreateHashEntry(&met_, reinterpret_cast<char *>(obj), &isNew);
    if (isNew) {
	IvraRetainObject(obj);
	records_.push_back(obj);
    }
}

/*
 *----------------------------------------------------------------------
 *
 * ShutdownObjects::Collect --
 *
 *	Everything there is now; objects made since an earlier collection
 *	are found too. The namespaces are walked with a work list, as they
 *	may nest deeper than the C stack would allow.
 *
 *----------------------------------------------------------------------
 */

void
ShutdownObjects::Collect(Tcl_Interp *interp, IvraClass *root)
{
    std::vector<Namespace *> pending{
	    reinterpret_cast<Interp *>(interp)->globalNsPtr};
    while (!pending.empty()) {
	Namespace *nsPtr = pending.back();
	pending.pop_back();
	Tcl_HashSearch search;
	for (Tcl_HashEntry *h = Tcl_FirstHashEntry(&nsPtr->cmdTable, &search);
		h != nullptr; h = Tcl_NextHashEntry(&search)) {
	    IvraObject *obj = IvraObjectOfCommand(
		    static_cast<Tcl_Command>(Tcl_GetHashValue(h)),
		    IVRA_CMD_LIVE);
	    if (obj != nullptr) {
		Add(obj);
	    }
	}
	for (Tcl_HashEntry *h = Tcl_FirstHashEntry(&nsPtr->childTable,
		&search); h != nullptr; h = Tcl_NextHashEntry(&search)) {
	    pending.push_back(static_cast<Namespace *>(Tcl_GetHashValue(h)));
	}
    }

    std::vector<IvraClass *> classes{root};
    Tcl_HashTable visited;
    Tcl_InitHashTable(&visited, TCL_ONE_WORD_KEYS);
    while (!classes.empty()) {
	IvraClass *cl = classes.back();
	classes.pop_back();
	int isNew;
	Tcl_CreateHashEntry(&visited, reinterpret_cast<char *>(cl), &isNew);
	if (!isNew) {
	    continue;
	}
	Tcl_HashSearch search;
	for (Tcl_HashEntry *h = Tcl_FirstHashEntry(&cl->instanceTable,
		&search); h != nullptr; h = Tcl_NextHashEntry(&search)) {
	    IvraObject *obj = reinterpret_cast<IvraObject *>(
		    Tcl_GetHashKey(&cl->instanceTable, h));
	    Add(obj);
	    IvraClass *sub = IvraIsClass(interp, obj);
	    if (sub != nullptr) {
		classes.push_back(sub);
	    }
	}
    }
    Tcl_DeleteHashTable(&visited);
}

/*
 *----------------------------------------------------------------------
 *
 * Live --
 *
 *	Whether a held record still has its object.
 *
 *----------------------------------------------------------------------
 */

static int
Live(IvraObject *obj)
{
    return obj->cmdToken != nullptr && obj->liveInterp != nullptr
	    && !(obj->flags & OBJ_DELETED);
}

/*
 * The hard stage deletes each remaining record once nothing depends on it:
 * no child objects, and for a class no instances and no subclasses. A
 * record whose dependent goes is checked again at once, so a chain of any
 * length goes in one sweep, leaves first.
 */
struct HardSweep {
    IvraRuntimeState *rs;
    std::vector<IvraObject *> work;	/* to check, the last first */
    std::vector<IvraObject *> held;	/* released after the sweep */
};

static void
SweepAdd(HardSweep *sweep, IvraObject *obj)
{
    if (obj == nullptr || obj == IvraAsObject(sweep->rs->rootClass)
	    || obj == IvraAsObject(sweep->rs->rootMetaclass)) {
	return;
    }
    IvraRetainObject(obj);
    sweep->held.push_back(obj);
    sweep->work.push_back(obj);
}

/*
 *----------------------------------------------------------------------
 *
 * Deletable --
 *
 *	A live record that nothing depends on; classes only when asked for.
 *
 *----------------------------------------------------------------------
 */

static int
Deletable(Tcl_Interp *interp, IvraObject *obj, int classes)
{
    if (!Live(obj)) {
	return 0;
    }
    IvraClass *cl = IvraIsClass(interp, obj);
    if (cl != nullptr && (!classes || cl->instanceTable.numEntries > 0
	    || cl->subClasses != nullptr)) {
	return 0;
    }
    return !IvraHasChildObjects(obj);
}

/*
 *----------------------------------------------------------------------
 *
 * SweepDelete --
 *
 *	Deletes the record and queues what depended on it: its class, its
 *	superclasses, the object whose namespace holds its command.
 *
 *----------------------------------------------------------------------
 */

static void
SweepDelete(Tcl_Interp *interp, HardSweep *sweep, IvraObject *obj)
{
    SweepAdd(sweep, IvraAsObject(obj->objClass));
    IvraClass *cl = IvraIsClass(interp, obj);
    for (IvraClasses *sc = cl ? cl->superClasses : nullptr; sc != nullptr;
	    sc = sc->next) {
	SweepAdd(sweep, IvraAsObject(sc->cls));
    }
    Command *cmdPtr = reinterpret_cast<Command *>(obj->cmdToken);
    SweepAdd(sweep, IvraNamespaceObject(
	    reinterpret_cast<Tcl_Namespace *>(cmdPtr->nsPtr)));
    Tcl_DeleteCommandFromToken(interp, obj->cmdToken);
}

/*
 *----------------------------------------------------------------------
 *
 * HardSweepRun --
 *
 *	Two sweeps over everything there is now: plain objects first, then
 *	classes with what is left. Returns how many records were deleted.
 *
 *----------------------------------------------------------------------
 */

static int
HardSweepRun(Tcl_Interp *interp)
{
    ShutdownObjects all;
    all.Collect(interp, IvraState(interp)->rootMetaclass);
    const std::vector<IvraObject *> &records = all.Records();
    int deleted = 0;
    for (int classes = 0; classes < 2; classes++) {
	HardSweep sweep{IvraState(interp), {}, {}};
	for (auto it = records.rbegin(); it != records.rend(); ++it) {
	    SweepAdd(&sweep, *it);
	}
	while (!sweep.work.empty()) {
	    IvraObject *obj = sweep.work.back();
	    sweep.work.pop_back();
	    if (Deletable(interp, obj, classes)) {
		SweepDelete(interp, &sweep, obj);
		deleted++;
	    }
	}
	for (IvraObject *obj : sweep.held) {
	    IvraReleaseObject(obj);
	}
    }
    return deleted;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraShutdown --
 *
 *	The staged teardown of one interpreter; runs at most once.
 *
 *----------------------------------------------------------------------
 */

void
IvraShutdown(Tcl_Interp *interp)
{
    IvraRuntimeState *rs = IvraState(interp);
    if (rs == nullptr || rs->shutdownDone) {
	return;
    }
    rs->shutdownDone = 1;
    LeaveThreadList(rs);
    Interp *iPtr = reinterpret_cast<Interp *>(interp);
    Tcl_Preserve(interp);
    int savedFlags = iPtr->flags;
    iPtr->flags &= ~DELETED;

    IvraRestoreReplacedCommands(interp);
    if (IvraSendMethod(&rs->rootClass->object, interp,
	    IvraGlobalName(interp, IVRA_EXIT_HANDLER), 2, nullptr, 0)
	    != TCL_OK && IvraReportChannel(interp) != nullptr) {
	std::fprintf(stderr, "User defined exit handler contains errors!\n"
		"Error in line %d: %s\nExecution interrupted.\n",
		Tcl_GetErrorLine(interp),
		Tcl_GetString(Tcl_GetObjResult(interp)));
    }
    IvraEndCallStack(interp);
    while (iPtr->framePtr != nullptr && iPtr->framePtr != iPtr->rootFramePtr) {
	Tcl_PopCallFrame(interp);
    }

    /* Soft stage: every object, then every class, is asked to go. */
    rs->shutdownStage = 1;
    {
	ShutdownObjects all;
	all.Collect(interp, rs->rootMetaclass);
	for (int classes = 0; classes < 2; classes++) {
	    for (IvraObject *obj : all.Records()) {
		if (Live(obj) && ((IvraIsClass(interp, obj) != nullptr)
			== (classes != 0)) && !(obj->flags & OBJ_DESTROY_SENT)) {
		    IvraCallDestroyMethod(interp, obj);
		}
	    }
	}
    }

    /* Hard stage: delete what remains, leaves of the graph first; objects
     * made by destroy methods meanwhile are included, and so are those
     * that delete traces make. */
    rs->shutdownStage = 2;
    while (HardSweepRun(interp) > 0) {
	continue;
    }

    rs->destroyEnabled = 0;
    IvraUnlinkSuperclass(rs->rootMetaclass, rs->rootClass);
    IvraUnregisterInstance(&rs->rootClass->object, rs->rootMetaclass);
    IvraUnregisterInstance(&rs->rootMetaclass->object, rs->rootMetaclass);
    /* A root command whose deletion started this shutdown has no token. */
    for (IvraClass **root : {&rs->rootClass, &rs->rootMetaclass}) {
	Tcl_Command token = (*root)->object.cmdToken;
	if (token != nullptr) {
	    Tcl_DeleteCommandFromToken(interp, token);
	}
	*root = nullptr;
    }
    /* Looked up by name: a script may have deleted them already. */
    for (const char *name : {"::ivra::fakeNS", "::ivra::classes", "::ivra"}) {
	Tcl_Namespace *ns = Tcl_FindNamespace(interp, name, nullptr,
		TCL_GLOBAL_ONLY);
	if (ns != nullptr) {
	    Tcl_DeleteNamespace(ns);
	}
    }

    FreeRuntimeState(interp, rs, 0);
    iPtr->flags = savedFlags;
    Tcl_Release(interp);
}

/*
 *----------------------------------------------------------------------
 *
 * ProvidePackage --
 *
 *	Provides the package with its stub table, for Ivra_InitStubs; the
 *	result of a load is 1.
 *
 *----------------------------------------------------------------------
 */

static int
ProvidePackage(Tcl_Interp *interp)
{
    Tcl_PkgProvideEx(interp, "Ivra", "1.0", &ivraStubs);
    Tcl_SetObjResult(interp, Tcl_NewIntObj(1));
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * ProvideAgain --
 *
 *	Provides the package of an object system started here already. A
 *	start that failed half way stays failed rather than seeming to have
 *	worked; one taken down (rs NULL) cannot start again, as load does not
 *	call Ivra_Init twice.
 *
 *----------------------------------------------------------------------
 */

static int
ProvideAgain(Tcl_Interp *interp, IvraRuntimeState *rs)
{
    if (rs == nullptr) {
	Tcl_SetObjResult(interp, Tcl_NewStringObj("the object system was "
		"taken down in this interpreter", -1));
	Tcl_SetErrorCode(interp, "IVRA", "INIT", "GONE",
		static_cast<char *>(nullptr));
	return TCL_ERROR;
    }
    if (!rs->started) {
	Tcl_SetObjResult(interp, Tcl_NewStringObj("the object system "
		"failed to start in this interpreter", -1));
	Tcl_SetErrorCode(interp, "IVRA", "INIT", "FAILED",
		static_cast<char *>(nullptr));
	return TCL_ERROR;
    }
    return ProvidePackage(interp);
}

/*
 *----------------------------------------------------------------------
 *
 * ProvideCmd --
 *
 *	::ivra::provide: load starts a library once per interpreter and
 *	does nothing the second time, so after "package forget Ivra" the
 *	package index asks the object system running here for the package,
 *	stub table and all.
 *
 *----------------------------------------------------------------------
 */

static int
ProvideCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 1) {
	Tcl_WrongNumArgs(interp, 1, objv, nullptr);
	return TCL_ERROR;
    }
    return ProvideAgain(interp, IvraState(interp));
}

/*
 *----------------------------------------------------------------------
 *
 * RefuseOtherTcl --
 *
 *	The core reads and writes Tcl 8.6's internal records, whose layout
 *	a later minor version may change: only an 8.6 release will do.
 *
 *----------------------------------------------------------------------
 */

static int
RefuseOtherTcl(Tcl_Interp *interp, const char *version)
{
    if (std::strncmp(version, "8.6", 3) == 0
	    && (version[3] < '0' || version[3] > '9')) {
	return TCL_OK;
    }
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("the object system reads the "
	    "internal records of Tcl 8.6 and cannot run in Tcl %s", version));
    Tcl_SetErrorCode(interp, "IVRA", "INIT", "VERSION", version,
	    static_cast<char *>(nullptr));
    return TCL_ERROR;
}

/*
 *----------------------------------------------------------------------
 *
 * Ivra_Init --
 *
 *	The package entry point. An older interpreter is refused here with
 *	Tcl's message, a newer one with ours.
 *
 *----------------------------------------------------------------------
 */

extern "C" int
Ivra_Init(Tcl_Interp *interp)
{
    const char *version = IvraBindTclStubs(interp, "8.6", "the object system");
    if (version == nullptr || RefuseOtherTcl(interp, version) != TCL_OK) {
	return TCL_ERROR;
    }
    Interp *iPtr = reinterpret_cast<Interp *>(interp);
    IvraRuntimeState *existing = static_cast<IvraRuntimeState *>(
	    iPtr->globalNsPtr->clientData);
    if (existing != nullptr) {
	/* Started here already (::ivra::interp starts a slave without
	 * load, so a load there comes here), or failed half way. */
	return ProvideAgain(interp, existing);
    }

    IvraRuntimeState *rs = static_cast<IvraRuntimeState *>(
	    IvraAlloc(sizeof(IvraRuntimeState)));
    iPtr->globalNsPtr->clientData = rs;
    IvraInitCallStack(rs);
    rs->destroyEnabled = 1;

    rs->ivraNamespace = Tcl_CreateNamespace(interp, "::ivra", nullptr,
	    nullptr);
    rs->placeholderProc.iPtr = iPtr;
    rs->placeholderProc.refCount = 1;
    rs->fakeNamespace = Tcl_CreateNamespace(interp, "::ivra::fakeNS", nullptr,
	    nullptr);
    rs->classesNamespace = Tcl_CreateNamespace(interp, "::ivra::classes",
	    nullptr, nullptr);
    rs->procObjInterpProc = TclGetObjInterpProc();
    Tcl_Command exprCmd = Tcl_FindCommand(interp, "::expr", nullptr,
	    TCL_GLOBAL_ONLY);
    if (exprCmd != nullptr) {
	rs->exprCompileProc = reinterpret_cast<Command *>(exprCmd)->compileProc;
    }
    rs->shutdownStage = 0;

    Tcl_RegisterObjType(&ivraObjectType);
    RegisterExitHandlers(interp, rs);

    rs->nameObjs = static_cast<Tcl_Obj **>(
	    IvraAlloc(sizeof(Tcl_Obj *) * IVRA_NAME_COUNT));
    for (int i = 0; i < IVRA_NAME_COUNT; i++) {
	rs->nameObjs[i] = Tcl_NewStringObj(ivraNames[i], -1);
	Tcl_IncrRefCount(rs->nameObjs[i]);
    }

    rs->rootClass = IvraNewClassRecord(interp, "::ivra::Object", nullptr);
    if (rs->rootClass == nullptr) {
	return TCL_ERROR;		/* the message says why */
    }
    rs->rootMetaclass = IvraNewClassRecord(interp, "::ivra::Class", nullptr);
    if (rs->rootMetaclass == nullptr) {
	return TCL_ERROR;
    }

    Tcl_Export(interp, rs->ivraNamespace, "Object", 0);
    Tcl_Export(interp, rs->ivraNamespace, "Class", 0);
    static const CommandEntry selfNext[] = {
	{"::ivra::self", IvraSelfCmd, nullptr, false},
	{"::ivra::next", IvraNextCmd, IvraNextNR, false},
    };
    CreateCommands(interp, selfNext, sizeof(selfNext) / sizeof(selfNext[0]));
    Tcl_Export(interp, rs->ivraNamespace, "self", 0);
    Tcl_Export(interp, rs->ivraNamespace, "next", 0);
    Tcl_Export(interp, rs->ivraNamespace, "my", 0);

    IvraRegisterInstance(&rs->rootClass->object, rs->rootMetaclass);
    IvraRegisterInstance(&rs->rootMetaclass->object, rs->rootMetaclass);
    IvraLinkSuperclass(rs->rootMetaclass, rs->rootClass);

    for (const MethodEntry &m : objectMethods) {
	IvraAddIMethod(interp, rs->rootClass, m.name, m.proc, nullptr,
		nullptr);
    }
    for (const MethodEntry &m : classMethods) {
	IvraAddIMethod(interp, rs->rootMetaclass, m.name, m.proc, nullptr,
		nullptr);
    }

    if (IvraInstallReplacedCommands(interp) != TCL_OK) {
	return TCL_ERROR;
    }

    static const CommandEntry utilities[] = {
	{"::ivra::interp", IvraInterpCmd, nullptr, true},
	{"::ivra::trace", Ivra_TraceObjCmd, nullptr, true},
	{"::ivra::namespace_copyvars", IvraNamespaceCopyvarsCmd, nullptr, false},
	{"::ivra::namespace_copycmds", IvraNamespaceCopycmdsCmd, nullptr, false},
	{"::ivra::deprecated", IvraDeprecatedCmd, nullptr, true},
	{"::ivra::initProcNS", IvraInitProcNSCmd, nullptr, false},
	{"::ivra::my", IvraMyCmd, IvraMyNR, false},
	{"::ivra::provide", ProvideCmd, nullptr, false},
	{"::ivra::volatile_move", IvraVolatileMoveCmd, nullptr, false},
    };
    CreateCommands(interp, utilities, sizeof(utilities) / sizeof(utilities[0]));
    IvraInitCompiled(interp, rs);

    IvraClass *paramClass = IvraNewClassRecord(interp,
	    "::ivra::Class::Parameter", rs->rootMetaclass);
    if (paramClass == nullptr) {
	return TCL_ERROR;
    }
    IvraAddPMethod(interp, &paramClass->object, "searchDefaults",
	    IvraSearchDefaultsMethod, nullptr, nullptr);

    Tcl_SetVar2(interp, "::ivra::version", nullptr, "1.0", TCL_GLOBAL_ONLY);
    Tcl_SetVar2(interp, "::ivra::patchlevel", nullptr, ".2", TCL_GLOBAL_ONLY);

    if (Tcl_EvalEx(interp, ivraPredefinedScript, -1, TCL_EVAL_GLOBAL)
	    != TCL_OK) {
	return TCL_ERROR;
    }
    /* The library directory is found on the file system, which a safe
     * interpreter does not see. */
    if (!Tcl_IsSafe(interp)) {
	Tcl_SetVar2(interp, "::ivra::lib", nullptr, IVRA_LIB_DEFAULT,
		TCL_GLOBAL_ONLY);
	if (Tcl_EvalEx(interp, "::ivra::config::check_library_path", -1,
		TCL_EVAL_GLOBAL) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    rs->started = 1;
    Tcl_ResetResult(interp);
    return ProvidePackage(interp);
}

/*
 *----------------------------------------------------------------------
 *
 * Ivra_SafeInit --
 *
 *	The entry point for a safe interpreter: the same object system,
 *	without what reaches outside it (see CommandEntry, the end of the
 *	predefined script and the library path check above). Ivra_Init
 *	itself decides by the interpreter, so that ::ivra::interp making a
 *	safe slave gets the same.
 *
 *----------------------------------------------------------------------
 */

extern "C" int
Ivra_SafeInit(Tcl_Interp *interp)
{
    return Ivra_Init(interp);
}
