/*
 * ivraReplaced.cpp --
 *
 *	Tcl commands the core takes over while it is loaded, and the Tcl
 *	command procedures it calls directly.
 *
 *	"info body" hides the namespace-switch line a body may start with,
 *	and "rename" of an object moves the object. Both keep Tcl's compile
 *	procedures: "info body" compiles into a call of ::tcl::info::body,
 *	which is the command replaced, and rename has none.
 *
 *	info level, uplevel and upvar are Tcl's own, compiled as Tcl
 *	compiles them: a filter that passes its call on with next runs the
 *	next implementation from its caller's variable frame (see
 *	ivraNext.cpp), so Tcl's frame links already leave filter frames out.
 *
 *	incr, subst and uplevel are not replaced: their procedures are
 *	captured so that the incr method, parameter defaults and self's
 *	calling context reach Tcl's commands even when a script has
 *	redefined them (guards and assertions evaluate through Tcl_ExprObj).
 */

#include "ivraInt.h"

#include <cstring>

/*
 * The captured procedures, process-wide: Tcl's command procedures are the
 * same in every interpreter. They are taken, once and under the mutex,
 * from an interpreter made for the purpose, which no script has touched:
 * the interpreter that loads the package first may have renamed one Tcl
 * command onto another's name (a safe one may too), and would choose what
 * every interpreter of the process runs. Afterwards they are only read.
 */
enum CapturedSlot {
    SLOT_INCR, SLOT_SUBST, SLOT_UPLEVEL, SLOT_INFO_BODY, SLOT_RENAME,
    SLOT_COUNT
};

struct CapturedCommand {
    Tcl_ObjCmdProc *objProc;
    Tcl_ObjCmdProc *nreProc;
};

static CapturedCommand captured[SLOT_COUNT];
static int captureDone;
TCL_DECLARE_MUTEX(capturedMutex)

static int InfoBodyCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);
static int RenameCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);
static Tcl_CommandTraceProc ObjectCommandRenamed;

/*
 * What each slot holds: the command's full name and, for the replaced
 * ones, the replacement procedure.
 */
struct SlotSpec {
    const char *name;
    Tcl_ObjCmdProc *replacement;
};

static constexpr SlotSpec slotSpecs[SLOT_COUNT] = {
    {"::incr", nullptr},
    {"::subst", nullptr},
    {"::uplevel", nullptr},
    {"::tcl::info::body", InfoBodyCmd},
    {"::rename", RenameCmd},
};

/*
 *----------------------------------------------------------------------
 *
 * FindSlotCommand --
 *
 *	The command record of a slot in an interpreter, or NULL.
 *
 *----------------------------------------------------------------------
 */

static Command *
FindSlotCommand(Tcl_Interp *interp, int slot)
{
    return reinterpret_cast<Command *>(Tcl_FindCommand(interp,
	    slotSpecs[slot].name, nullptr, TCL_GLOBAL_ONLY));
}

/*
 *----------------------------------------------------------------------
 *
 * CaptureTclCommands --
 *
 *	Fill the slots from a fresh interpreter, the first time.
 *
 *----------------------------------------------------------------------
 */

static void
CaptureTclCommands(void)
{
    Tcl_MutexLock(&capturedMutex);
    if (!captureDone) {
	Tcl_Interp *fresh = Tcl_CreateInterp();
	for (int slot = 0; slot < SLOT_COUNT; slot++) {
	    Command *cmdPtr = FindSlotCommand(fresh, slot);
	    if (cmdPtr != nullptr) {
		captured[slot] = {cmdPtr->objProc, cmdPtr->nreProc};
	    }
	}
	Tcl_DeleteInterp(fresh);
	captureDone = 1;
    }
    Tcl_MutexUnlock(&capturedMutex);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraInstallReplacedCommands --
 *
 *	Capture Tcl's procedures and install the replacements in this
 *	interpreter, over Tcl's own commands only: a script's own command of
 *	that name (a procedure, say) is left alone.
 *
 * Results:
 *	TCL_OK, or TCL_ERROR with a message naming the first command that
 *	does not exist.
 *
 *----------------------------------------------------------------------
 */

int
IvraInstallReplacedCommands(Tcl_Interp *interp)
{
    CaptureTclCommands();
    for (int slot = 0; slot < SLOT_COUNT; slot++) {
	const SlotSpec &spec = slotSpecs[slot];
	Command *cmdPtr = FindSlotCommand(interp, slot);
	if (cmdPtr == nullptr) {
	    Tcl_SetObjResult(interp, Tcl_ObjPrintf("Tcl's command \"%s\" "
		    "is missing: the object system cannot start", spec.name));
	    Tcl_SetErrorCode(interp, "IVRA", "INIT", "MISSING", spec.name,
		    static_cast<char *>(nullptr));
	    return TCL_ERROR;
	}
	if (spec.replacement && captured[slot].objProc != nullptr
		&& cmdPtr->objProc == captured[slot].objProc) {
	    cmdPtr->objProc = spec.replacement;
	    cmdPtr->nreProc = nullptr;
	}
    }
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraRestoreReplacedCommands --
 *
 *	Put Tcl's procedures back (at shutdown). Commands that no longer
 *	carry a replacement are left alone.
 *
 *----------------------------------------------------------------------
 */

void
IvraRestoreReplacedCommands(Tcl_Interp *interp)
{
    for (int slot = 0; slot < SLOT_COUNT; slot++) {
	Command *cmdPtr = FindSlotCommand(interp, slot);
	if (cmdPtr && slotSpecs[slot].replacement
		&& cmdPtr->objProc == slotSpecs[slot].replacement) {
	    cmdPtr->objProc = captured[slot].objProc;
	    cmdPtr->nreProc = captured[slot].nreProc;
	}
    }
}

/*
 *----------------------------------------------------------------------
 *
 * IvraCallCapturedCommand --
 *
 *	Call Tcl's incr, subst or uplevel procedure directly. The
 *	first word becomes the command's own name, so Tcl's messages read as
 *	usual.
 *
 *----------------------------------------------------------------------
 */

int
IvraCallCapturedCommand(Tcl_Interp *interp, IvraName which, int objc,
	Tcl_Obj *const objv[])
{
    enum { WORDS_ON_STACK = 8 };
    int slot = which == IVRA_INCR ? SLOT_INCR
	    : which == IVRA_UPLEVEL ? SLOT_UPLEVEL : SLOT_SUBST;
    Tcl_ObjCmdProc *proc = captured[slot].objProc;

    if (proc == nullptr) {
	return IvraVarErrMsg(interp, "Tcl's command \"", ivraNames[which],
		"\" is not available", static_cast<char *>(nullptr));
    }
    Tcl_Obj *onStack[WORDS_ON_STACK];
    Tcl_Obj **words = objc <= WORDS_ON_STACK ? onStack
	    : static_cast<Tcl_Obj **>(ckalloc(sizeof(Tcl_Obj *) * objc));
    words[0] = IvraGlobalName(interp, which);
    if (objc > 1) {
	std::memcpy(words + 1, objv + 1, sizeof(Tcl_Obj *) * (objc - 1));
    }
    int code = proc(nullptr, interp, objc, words);
    if (words != onStack) {
	ckfree(words);
    }
    return code;
}

/*
 *----------------------------------------------------------------------
 *
 * InfoBodyCmd --
 *
 *	info body: Tcl's, without a leading namespace-switch line.
 *
 *----------------------------------------------------------------------
 */

static int
InfoBodyCmd(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    int code = captured[SLOT_INFO_BODY].objProc(cd, interp, objc, objv);
    Tcl_Obj *result = reinterpret_cast<Interp *>(interp)->objResultPtr;

    /* Most bodies are told apart by their first byte, without a call. */
    if (code != TCL_OK || (result->bytes != nullptr
	    && result->bytes[0] != ':')) {
	return code;
    }
    int len;
    const char *body = Tcl_GetStringFromObj(result, &len);
    int skip = IvraSwitchLineLength(body, len);
    if (skip > 0) {
	Tcl_SetObjResult(interp, Tcl_NewStringObj(body + skip, len - skip));
    }
    return code;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraUnwatchObjectRename --
 *
 *	Take obj's rename trace off cmd, its command about to be deleted, as
 *	Tcl_UntraceCommand would: the traces Tcl is calling (the command may
 *	be deleted by a rename trace called before this one) are told to
 *	skip it, so it is neither called with the freed record nor freed
 *	twice. The core takes it off before it deletes an object's command
 *	itself, so that Tcl calls no delete trace (which costs it the
 *	command's full name and a save of the interpreter's state); the
 *	trace's own delete call serves the other deletions.
 *
 *----------------------------------------------------------------------
 */

void
IvraUnwatchObjectRename(Tcl_Interp *interp, Tcl_Command cmd, IvraObject *obj)
{
    Command *cmdPtr = reinterpret_cast<Command *>(cmd);
    CommandTrace *prevPtr = nullptr;
    CommandTrace *tracePtr = cmdPtr->tracePtr;

    while (tracePtr != nullptr && (tracePtr->traceProc != ObjectCommandRenamed
	    || tracePtr->clientData != obj)) {
	prevPtr = tracePtr;
	tracePtr = tracePtr->nextPtr;
    }
    if (tracePtr == nullptr) {
	return;				/* Tcl frees it with the command */
    }
    for (ActiveCommandTrace *a = reinterpret_cast<Interp *>(interp)
	    ->activeCmdTracePtr; a != nullptr; a = a->nextPtr) {
	if (a->nextTracePtr == tracePtr) {
	    a->nextTracePtr = a->reverseScan ? prevPtr : tracePtr->nextPtr;
	}
    }
    if (prevPtr == nullptr) {
	cmdPtr->tracePtr = tracePtr->nextPtr;
    } else {
	prevPtr->nextPtr = tracePtr->nextPtr;
    }
    tracePtr->flags = 0;
    if (--tracePtr->refCount <= 0) {
	ckfree(tracePtr);
    }
}

/*
 *----------------------------------------------------------------------
 *
 * ObjectCommandRenamed --
 *
 *	The rename and delete trace of an object command. While the rename
 *	replacement waits for Tcl's rename, the first object command moved
 *	is noted: the object (held) and the command's old and new full
 *	names. The deletion of the command takes the trace off.
 *
 *----------------------------------------------------------------------
 */

static void
ObjectCommandRenamed(ClientData cd, Tcl_Interp *interp, const char *oldName,
	const char *newName, int flags)
{
    if (flags & TCL_TRACE_DELETE) {
	if (!(flags & TCL_INTERP_DESTROYED)) {
	    /* The scan calling this trace is the innermost one. */
	    IvraUnwatchObjectRename(interp, reinterpret_cast<Tcl_Command>(
		    reinterpret_cast<Interp *>(interp)->activeCmdTracePtr
		    ->cmdPtr), static_cast<IvraObject *>(cd));
	}
	return;
    }
    IvraRuntimeState *rs = IvraState(interp);
    IvraRenameWatch *watch = rs ? rs->renameWatch : nullptr;

    if (watch == nullptr || watch->obj != nullptr) {
	return;
    }
    watch->obj = static_cast<IvraObject *>(cd);
    IvraRetainObject(watch->obj);
    watch->from = Tcl_NewStringObj(oldName, -1);
    Tcl_IncrRefCount(watch->from);
    watch->to = Tcl_NewStringObj(newName, -1);
    Tcl_IncrRefCount(watch->to);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraWatchObjectRename --
 *
 *	Give a new object command its rename trace, so that the rename
 *	replacement learns from Tcl's own rename whether it moved an object,
 *	and plain renames cost no lookup of their own. The trace record is
 *	linked in directly, as Tcl_TraceCommand would after looking the name
 *	up again; the command's deletion takes it off (IvraUnwatchObjectRename).
 *
 *----------------------------------------------------------------------
 */

void
IvraWatchObjectRename(IvraObject *obj)
{
    Command *cmdPtr = reinterpret_cast<Command *>(obj->cmdToken);
    CommandTrace *tracePtr = static_cast<CommandTrace *>(
	    ckalloc(sizeof(CommandTrace)));

    tracePtr->traceProc = ObjectCommandRenamed;
    tracePtr->clientData = obj;
    tracePtr->flags = TCL_TRACE_RENAME | TCL_TRACE_DELETE;
    tracePtr->nextPtr = cmdPtr->tracePtr;
    tracePtr->refCount = 1;
    cmdPtr->tracePtr = tracePtr;
}

/*
 *----------------------------------------------------------------------
 *
 * QualifiedName --
 *
 *	A new value with the name qualified from the current namespace, as
 *	rename resolves it; move takes names as global ones.
 *
 *----------------------------------------------------------------------
 */

static Tcl_Obj *
QualifiedName(Tcl_Interp *interp, Tcl_Obj *nameObj)
{
    const char *name = Tcl_GetString(nameObj);
    Tcl_Namespace *ns = Tcl_GetCurrentNamespace(interp);

    if ((name[0] == ':' && name[1] == ':')
	    || reinterpret_cast<Namespace *>(ns)->parentPtr == nullptr) {
	return Tcl_DuplicateObj(nameObj);
    }
    return Tcl_ObjPrintf("%s::%s", ns->fullName, name);
}

/*
 *----------------------------------------------------------------------
 *
 * DetachScriptTraces, AttachScriptTraces --
 *
 *	A rename of an object is one rename to the scripts that trace its
 *	command, although the move puts the command back and deletes it.
 *	The traces of scripts (all but the object's own rename trace) are
 *	taken off the command, in their order, for the time of the move,
 *	and then given to the command the object went to, as Tcl's rename
 *	keeps them with the command. With no command to take them they end
 *	as at a deletion. An active trace walk that is at one of them goes
 *	on along the same records, which stay allocated.
 *
 *----------------------------------------------------------------------
 */

struct DetachedTraces {
    CommandTrace *first;		/* the chain taken off, or NULL */
    CommandTrace *last;
    int hasExecTraces;			/* CMD_HAS_EXEC_TRACES was set */
};

static DetachedTraces
DetachScriptTraces(Command *cmdPtr)
{
    DetachedTraces taken = {nullptr, nullptr,
	    (cmdPtr->flags & CMD_HAS_EXEC_TRACES) != 0};
    CommandTrace **linkPtr = &cmdPtr->tracePtr;

    while (*linkPtr != nullptr) {
	CommandTrace *tracePtr = *linkPtr;
	if (tracePtr->traceProc == ObjectCommandRenamed) {
	    linkPtr = &tracePtr->nextPtr;
	    continue;
	}
	*linkPtr = tracePtr->nextPtr;
	tracePtr->nextPtr = nullptr;
	if (taken.last == nullptr) {
	    taken.first = tracePtr;
	} else {
	    taken.last->nextPtr = tracePtr;
	}
	taken.last = tracePtr;
    }
    cmdPtr->flags &= ~CMD_HAS_EXEC_TRACES;
    return taken;
}

static void
AttachScriptTraces(Tcl_Interp *interp, const DetachedTraces &taken,
	Command *cmdPtr, Tcl_Obj *fromName)
{
    if (taken.first == nullptr) {
	return;
    }
    if (cmdPtr != nullptr) {
	taken.last->nextPtr = cmdPtr->tracePtr;
	cmdPtr->tracePtr = taken.first;
	if (taken.hasExecTraces) {
	    cmdPtr->flags |= CMD_HAS_EXEC_TRACES;
	}
	return;
    }
    /* As Tcl calls delete traces: the result of the move stays. */
    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
    for (CommandTrace *tracePtr = taken.first; tracePtr != nullptr; ) {
	CommandTrace *nextPtr = tracePtr->nextPtr;
	if (tracePtr->flags & TCL_TRACE_DELETE) {
	    tracePtr->traceProc(tracePtr->clientData, interp,
		    TclGetString(fromName), nullptr,
		    TCL_TRACE_DELETE | TCL_TRACE_DESTROYED);
	}
	tracePtr->flags = 0;
	if (--tracePtr->refCount <= 0) {
	    ckfree(tracePtr);
	}
	tracePtr = nextPtr;
    }
    (void) Tcl_RestoreInterpState(interp, saved);
}

/*
 * LiveObjectCommand --
 *	The command of the object nameObj names, if it is one; else NULL.
 */
static Command *
LiveObjectCommand(Tcl_Interp *interp, Tcl_Obj *nameObj)
{
    Tcl_Command cmd = Tcl_FindCommand(interp, TclGetString(nameObj), nullptr,
	    TCL_GLOBAL_ONLY);
    if (cmd == nullptr || IvraObjectOfCommand(cmd, 0) == nullptr) {
	return nullptr;
    }
    return reinterpret_cast<Command *>(cmd);
}

/*
 *----------------------------------------------------------------------
 *
 * RefuseExposedObject --
 *
 *	interp expose can give an object's command another name without a
 *	word to the object, which keeps its own (Tcl calls no trace): the
 *	move, which works by that name, cannot start from the command's.
 *
 *----------------------------------------------------------------------
 */

static int
RefuseExposedObject(Tcl_Interp *interp, const IvraRenameWatch &seen)
{
    const char *name = IvraObjName(seen.obj);
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("can't rename \"%s\": it is "
	    "the command of object %s exposed under another name",
	    TclGetString(seen.from), name));
    Tcl_SetErrorCode(interp, "IVRA", "RENAME", "EXPOSED", name,
	    static_cast<char *>(nullptr));
    return TCL_ERROR;
}

/*
 *----------------------------------------------------------------------
 *
 * MoveRenamedObject --
 *
 *	Tcl's rename has moved an object's command (seen by its trace) to
 *	the name newName says: put the command back and move the object as
 *	a whole instead (the move method keeps its state and methods
 *	together). A rename trace may have renamed the command again, which
 *	Tcl's rename does not report to the traces: the object then goes
 *	where the command stands. The traces of scripts follow the object.
 *	Releases what the watch holds.
 *
 *----------------------------------------------------------------------
 */

static int
MoveRenamedObject(Tcl_Interp *interp, const IvraRenameWatch &seen,
	Tcl_Obj *newName)
{
    int code = TCL_OK;
    if (seen.obj->liveInterp != nullptr && seen.obj->cmdToken != nullptr) {
	Command *cmdPtr = reinterpret_cast<Command *>(seen.obj->cmdToken);
	IvraHoldCommand(cmdPtr);
	DetachedTraces taken = DetachScriptTraces(cmdPtr);
	IvraObjRef current(Tcl_NewObj());
	Tcl_GetCommandFullName(interp, seen.obj->cmdToken, current.get());
	Tcl_Obj *back[3] = {IvraGlobalName(interp, IVRA_RENAME),
		current.get(), seen.from};
	IvraObjRef target(std::strcmp(TclGetString(current.get()),
		TclGetString(seen.to)) == 0 ? QualifiedName(interp, newName)
		: current.get());
	code = captured[SLOT_RENAME].objProc(nullptr, interp, 3, back);
	if (code == TCL_OK && seen.obj->liveInterp != nullptr) {
	    code = std::strcmp(TclGetString(seen.from),
		    IvraObjName(seen.obj)) != 0
		    ? RefuseExposedObject(interp, seen)
		    : IvraSendMethodWithArg(seen.obj, interp,
		    IvraGlobalName(interp, IVRA_MOVE), target.get(), 3,
		    nullptr, 0);
	}
	Command *heir = nullptr;
	if (code == TCL_OK) {
	    heir = LiveObjectCommand(interp, target.get());
	}
	if (heir == nullptr && !(cmdPtr->flags & CMD_IS_DELETED)) {
	    heir = cmdPtr;		/* the object stayed where it was */
	}
	AttachScriptTraces(interp, taken, heir, seen.from);
	IvraReleaseCommand(cmdPtr);
    }
    Tcl_DecrRefCount(seen.from);
    Tcl_DecrRefCount(seen.to);
    IvraReleaseObject(seen.obj);
    return code;
}

/*
 *----------------------------------------------------------------------
 *
 * RenameCmd --
 *
 *	rename: renaming a live object moves it, renaming it to "" deletes
 *	it (its destroy method runs first); anything else is Tcl's rename.
 *	Tcl's rename does the checks and the resolution of both names, and
 *	the trace of an object command tells whether it moved one. A
 *	deletion looks the command up once, as Tcl's rename would, and
 *	deletes a plain command itself.
 *
 *----------------------------------------------------------------------
 */

static int
RenameCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    IvraRuntimeState *rs = IvraState(interp);

    if (objc != 3 || rs == nullptr) {
	return captured[SLOT_RENAME].objProc(cd, interp, objc, objv);
    }
    if (TclGetString(objv[2])[0] == '\0') {
	Tcl_Command cmd = Tcl_FindCommand(interp, TclGetString(objv[1]),
		nullptr, 0);
	if (cmd == nullptr) {
	    return captured[SLOT_RENAME].objProc(cd, interp, objc, objv);
	}
	IvraObject *obj = IvraObjectOfCommand(cmd, IVRA_CMD_LIVE);
	if (obj != nullptr) {
	    return IvraDeleteObjectCommand(interp, obj);
	}
	/* What Tcl's rename does with the command it has found. */
	Tcl_DeleteCommandFromToken(interp, cmd);
	return TCL_OK;
    }

    /*
     * A rename inside a trace script watches for itself; the renames of
     * the move itself are not watched.
     */
    IvraRenameWatch seen = {nullptr, nullptr, nullptr};
    IvraRenameWatch *outer = rs->renameWatch;
    rs->renameWatch = &seen;
    int code = captured[SLOT_RENAME].objProc(cd, interp, objc, objv);
    rs->renameWatch = nullptr;
    if (seen.obj != nullptr) {
	code = MoveRenamedObject(interp, seen, objv[2]); /* Tcl's succeeded */
    }
    rs->renameWatch = outer;
    return code;
}
