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

#include <cstdio>
#include <cstring>
#include <string>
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
    "__#", "expr", "incr", "info", "rename", "subst", "uplevel", "upvar"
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
 * CreateCommands --
 *	Creates the table's commands, as NR commands where the entry has an
 *	NR procedure; in a safe interpreter only the safe ones.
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
 * CurrentThreadInterps --
 *	The calling thread's list, made empty on first use.
 */
static ThreadInterps *
CurrentThreadInterps(void)
{
    return static_cast<ThreadInterps *>(Tcl_GetThreadData(&threadInterpsKey,
	    sizeof(ThreadInterps)));
}

/*
 * LeaveThreadList --
 *	Takes the state off its thread's list; nothing when it is not there.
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
 * FreeRuntimeState --
 *	Frees the state and cancels the callback that refers to it. The state
 *	is passed in: in a deleted interpreter the global namespace is gone.
 */
static void
FreeRuntimeState(Tcl_Interp *interp, IvraRuntimeState *rs, int deleted)
{
    LeaveThreadList(rs);
    for (int i = 0; i < IVRA_NAME_COUNT; i++) {
	Tcl_DecrRefCount(rs->nameObjs[i]);
    }
    IvraFree(rs->nameObjs);
    IvraFree(rs);
    if (!deleted) {
	reinterpret_cast<Interp *>(interp)->globalNsPtr->clientData = nullptr;
	Tcl_DontCallWhenDeleted(interp, InterpDeleted, rs);
    }
}

/*
 * InterpDeleted --
 *	Tcl has deleted the commands and namespaces of the interpreter (the
 *	records were released by their delete callbacks); what is left is the
 *	state itself.
 */
static void
InterpDeleted(ClientData clientData, Tcl_Interp *interp)
{
    FreeRuntimeState(interp, static_cast<IvraRuntimeState *>(clientData), 1);
}

/*
 * ShutdownThreadInterps --
 *	The exit handler of both kinds: shuts down the interpreters of the
 *	calling thread, the latest first. A shutdown leaves the list as it
 *	begins, and may delete or create other interpreters of the thread, so
 *	the list is read afresh each time.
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
 * RegisterExitHandlers --
 *	Puts the interpreter on its thread's list; registers the thread's exit
 *	handler once per thread and the process exit handler once per process;
 *	adds the interpreter's deletion callback.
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
 * CollectInstances --
 *	Adds the names of the class's instances, and depth first those of
 *	every instance that is a class. Classes already visited in this pass
 *	are not entered again (::ivra::Class is its own instance, and the
 *	class method can make metaclasses instances of each other), but a
 *	class whose name an earlier pass recorded is: objects made meanwhile
 *	are found that way.
 */
static void
CollectInstances(Tcl_Interp *interp, IvraClass *cl, Tcl_HashTable *names,
	Tcl_HashTable *visited)
{
    int isNew;
    Tcl_CreateHashEntry(visited, reinterpret_cast<char *>(cl), &isNew);
    if (!isNew) {
	return;
    }
    std::vector<IvraClass *> classes;
    Tcl_HashSearch search;
    for (Tcl_HashEntry *h = Tcl_FirstHashEntry(&cl->instanceTable, &search);
	    h != nullptr; h = Tcl_NextHashEntry(&search)) {
	IvraObject *obj = reinterpret_cast<IvraObject *>(
		Tcl_GetHashKey(&cl->instanceTable, h));
	Tcl_CreateHashEntry(names, IvraObjName(obj), &isNew);
	IvraClass *sub = IvraIsClass(interp, obj);
	if (sub != nullptr) {
	    classes.push_back(sub);
	}
    }
    for (IvraClass *sub : classes) {
	CollectInstances(interp, sub, names, visited);
    }
}

/*
 * CollectAllObjects --
 *	One collection pass over everything reachable from ::ivra::Class.
 */
static void
CollectAllObjects(Tcl_Interp *interp, IvraClass *root, Tcl_HashTable *names)
{
    Tcl_HashTable visited;
    Tcl_InitHashTable(&visited, TCL_ONE_WORD_KEYS);
    CollectInstances(interp, root, names, &visited);
    Tcl_DeleteHashTable(&visited);
}

/*
 * NamesOf --
 *	The keys of a string table, copied: deleting objects changes the
 *	table while the caller walks the names.
 */
static std::vector<std::string>
NamesOf(Tcl_HashTable *names)
{
    std::vector<std::string> list;
    Tcl_HashSearch search;
    for (Tcl_HashEntry *h = Tcl_FirstHashEntry(names, &search); h != nullptr;
	    h = Tcl_NextHashEntry(&search)) {
	list.push_back(static_cast<const char *>(Tcl_GetHashKey(names, h)));
    }
    return list;
}

/*
 * HardPass --
 *	Deletes the remaining objects (or classes) that nothing depends on
 *	any more; returns how many.
 */
static int
HardPass(Tcl_Interp *interp, Tcl_HashTable *names, int classes)
{
    IvraRuntimeState *rs = IvraState(interp);
    int deleted = 0;
    for (const std::string &name : NamesOf(names)) {
	IvraObject *obj = IvraGetObject(interp, name.c_str());
	Tcl_HashEntry *h = Tcl_FindHashEntry(names, name.c_str());
	if (obj == nullptr) {
	    if (h != nullptr) {
		Tcl_DeleteHashEntry(h);
	    }
	    continue;
	}
	IvraClass *cl = IvraIsClass(interp, obj);
	if ((cl != nullptr) != (classes != 0) || IvraHasChildObjects(interp, obj)) {
	    continue;
	}
	if (cl != nullptr && (cl->instanceTable.numEntries > 0
		|| cl->subClasses != nullptr || cl == rs->rootClass
		|| cl == rs->rootMetaclass)) {
	    continue;
	}
	Tcl_DeleteCommandFromToken(interp, obj->cmdToken);
	if (h != nullptr) {
	    Tcl_DeleteHashEntry(h);
	}
	deleted++;
    }
    return deleted;
}

/*
 * IvraShutdown --
 *	The staged teardown of one interpreter; runs at most once.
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
	    != TCL_OK) {
	std::fprintf(stderr, "User defined exit handler contains errors!\n"
		"Error in line %d: %s\nExecution interrupted.\n",
		Tcl_GetErrorLine(interp),
		Tcl_GetString(Tcl_GetObjResult(interp)));
    }
    while (rs->stackTop > rs->stackEntries) {
	IvraPopCallStackEntry(interp, rs->stackTop);
    }
    while (iPtr->framePtr != nullptr && iPtr->framePtr != iPtr->rootFramePtr) {
	Tcl_PopCallFrame(interp);
    }

    Tcl_HashTable names;
    Tcl_InitHashTable(&names, TCL_STRING_KEYS);
    CollectAllObjects(interp, rs->rootMetaclass, &names);

    /* Soft stage: every object, then every class, is asked to go. */
    rs->shutdownStage = 1;
    for (int classes = 0; classes < 2; classes++) {
	for (const std::string &name : NamesOf(&names)) {
	    IvraObject *obj = IvraGetObject(interp, name.c_str());
	    if (obj != nullptr && ((IvraIsClass(interp, obj) != nullptr)
		    == (classes != 0)) && !(obj->flags & OBJ_DESTROY_SENT)) {
		IvraCallDestroyMethod(interp, obj);
	    }
	}
    }

    /* Hard stage: delete what remains, leaves of the graph first; objects
     * made by destroy methods meanwhile are included. */
    CollectAllObjects(interp, rs->rootMetaclass, &names);
    rs->shutdownStage = 2;
    for (;;) {
	int deleted = 0, n;
	while ((n = HardPass(interp, &names, 0)) > 0) {
	    deleted += n;
	}
	deleted += HardPass(interp, &names, 1);
	if (deleted == 0) {
	    break;
	}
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

    Tcl_DeleteHashTable(&names);
    FreeRuntimeState(interp, rs, 0);
    iPtr->flags = savedFlags;
    Tcl_Release(interp);
}

/*
 * ProvidePackage --
 *	Provides the package with its stub table, for Ivra_InitStubs; the
 *	result of a load is 1.
 */
static int
ProvidePackage(Tcl_Interp *interp)
{
    Tcl_PkgProvideEx(interp, "Ivra", "1.0", &ivraStubs);
    Tcl_SetObjResult(interp, Tcl_NewIntObj(1));
    return TCL_OK;
}

/*
 * Ivra_Init --
 *	The package entry point. The core reads and writes Tcl 8.6's internal
 *	records, so an older interpreter is refused here with Tcl's message.
 */
extern "C" int
Ivra_Init(Tcl_Interp *interp)
{
    if (Tcl_InitStubs(interp, "8.6", 0) == nullptr) {
	return TCL_ERROR;
    }
    Interp *iPtr = reinterpret_cast<Interp *>(interp);
    IvraRuntimeState *existing = static_cast<IvraRuntimeState *>(
	    iPtr->globalNsPtr->clientData);
    if (existing != nullptr) {
	/* Started here already (::ivra::interp starts a slave without
	 * load, so a load there comes here), or failed half way: such a
	 * start stays failed rather than seeming to have worked. */
	if (!existing->started) {
	    Tcl_SetObjResult(interp, Tcl_NewStringObj("the object system "
		    "failed to start in this interpreter", -1));
	    Tcl_SetErrorCode(interp, "IVRA", "INIT", "FAILED",
		    static_cast<char *>(nullptr));
	    return TCL_ERROR;
	}
	return ProvidePackage(interp);
    }

    IvraRuntimeState *rs = static_cast<IvraRuntimeState *>(
	    IvraAlloc(sizeof(IvraRuntimeState)));
    iPtr->globalNsPtr->clientData = rs;
    rs->stackTop = rs->stackEntries;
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
    };
    CreateCommands(interp, utilities, sizeof(utilities) / sizeof(utilities[0]));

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
 * Ivra_SafeInit --
 *	The entry point for a safe interpreter: the same object system,
 *	without what reaches outside it (see CommandEntry, the end of the
 *	predefined script and the library path check above). Ivra_Init
 *	itself decides by the interpreter, so that ::ivra::interp making a
 *	safe slave gets the same.
 */
extern "C" int
Ivra_SafeInit(Tcl_Interp *interp)
{
    return Ivra_Init(interp);
}
