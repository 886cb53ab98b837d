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
 *	expr, incr, subst and uplevel are not replaced: their procedures are
 *	captured so that guards, assertions, the incr method, parameter
 *	defaults and self's calling context reach Tcl's commands even when a
 *	script has redefined them.
 */

#include "ivraInt.h"

#include <cstring>

/*
 * The captured procedures, process-wide: Tcl's command procedures are the
 * same in every interpreter. A slot is filled, under the mutex, by the
 * first interpreter whose command of that name is Tcl's own (no client
 * data); afterwards it is only read.
 */
enum CapturedSlot {
    SLOT_EXPR, SLOT_INCR, SLOT_SUBST, SLOT_UPLEVEL, SLOT_INFO_BODY,
    SLOT_RENAME, SLOT_COUNT
};

struct CapturedCommand {
    Tcl_ObjCmdProc *objProc;
    Tcl_ObjCmdProc *nreProc;
};

static CapturedCommand captured[SLOT_COUNT];
static int allCaptured;
TCL_DECLARE_MUTEX(capturedMutex)

static int InfoBodyCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);
static int RenameCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);

/*
 * What each slot holds: the command's full name and, for the replaced
 * ones, the replacement procedure.
 */
struct SlotSpec {
    const char *name;
    Tcl_ObjCmdProc *replacement;
};

static constexpr SlotSpec slotSpecs[SLOT_COUNT] = {
    {"::expr", nullptr},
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
 * IvraInstallReplacedCommands --
 *
 *	Capture what is not captured yet and install the replacements in
 *	this interpreter.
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
    int missing = 0;
    int locked = !allCaptured;

    if (locked) {
	Tcl_MutexLock(&capturedMutex);
    }
    int complete = 1;
    for (int slot = 0; slot < SLOT_COUNT; slot++) {
	const SlotSpec &spec = slotSpecs[slot];
	Command *cmdPtr = FindSlotCommand(interp, slot);
	if (!cmdPtr) {
	    if (!missing) {
		Tcl_SetObjResult(interp, Tcl_ObjPrintf("Tcl's command \"%s\" "
			"is missing: the object system cannot start",
			spec.name));
		Tcl_SetErrorCode(interp, "IVRA", "INIT", "MISSING", spec.name,
			static_cast<char *>(nullptr));
	    }
	    missing = 1;
	    complete = 0;
	    continue;
	}
	if (spec.replacement && cmdPtr->objProc == spec.replacement) {
	    continue;
	}
	if (locked && !captured[slot].objProc) {
	    if (cmdPtr->objClientData == nullptr) {
		captured[slot] = {cmdPtr->objProc, cmdPtr->nreProc};
	    } else {
		complete = 0;
	    }
	}
	if (spec.replacement && captured[slot].objProc) {
	    cmdPtr->objProc = spec.replacement;
	    cmdPtr->nreProc = nullptr;
	}
    }
    if (locked) {
	allCaptured = complete;
	Tcl_MutexUnlock(&capturedMutex);
    }
    return missing ? TCL_ERROR : TCL_OK;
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
 *	Call Tcl's expr, incr, subst or uplevel procedure directly. The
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
    int slot = which == IVRA_EXPR ? SLOT_EXPR
	    : which == IVRA_INCR ? SLOT_INCR
	    : which == IVRA_UPLEVEL ? SLOT_UPLEVEL : SLOT_SUBST;
    Tcl_ObjCmdProc *proc = captured[slot].objProc;

    if (!proc) {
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

    if (code == TCL_OK) {
	int len;
	const char *body = Tcl_GetStringFromObj(Tcl_GetObjResult(interp), &len);
	int skip = IvraSwitchLineLength(body, len);
	if (skip > 0) {
	    Tcl_SetObjResult(interp, Tcl_NewStringObj(body + skip, len - skip));
	}
    }
    return code;
}

/*
 *----------------------------------------------------------------------
 *
 * CommandExists --
 *
 *	Whether a command of that name exists where rename would create it:
 *	in the namespace the name resolves to from the current one, without
 *	falling back to the global namespace.
 *
 *----------------------------------------------------------------------
 */

static bool
CommandExists(Tcl_Interp *interp, const char *name)
{
    Namespace *nsPtr, *altNsPtr, *cxtNsPtr;
    const char *tail;

    TclGetNamespaceForQualName(interp, name, nullptr, 0, &nsPtr, &altNsPtr,
	    &cxtNsPtr, &tail);
    return nsPtr != nullptr && tail != nullptr
	    && Tcl_FindHashEntry(&nsPtr->cmdTable, tail) != nullptr;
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
 * RenameCmd --
 *
 *	rename: renaming a live object moves it (the move method keeps the
 *	object's state and methods together), renaming it to "" deletes it;
 *	anything else is Tcl's rename. As Tcl's, it refuses to replace an
 *	existing command.
 *
 *----------------------------------------------------------------------
 */

static int
RenameCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc == 3 && IvraState(interp)) {
	Command *cmdPtr = reinterpret_cast<Command *>(Tcl_FindCommand(interp,
		Tcl_GetString(objv[1]), nullptr, 0));
	if (cmdPtr && cmdPtr->objProc == DispatchObjectCommand
		&& cmdPtr->cmdEpoch == 0) {
	    IvraObject *obj = static_cast<IvraObject *>(cmdPtr->objClientData);
	    const char *newName = Tcl_GetString(objv[2]);
	    if (newName[0] == '\0') {
		return IvraDeleteObjectCommand(interp, obj);
	    }
	    if (CommandExists(interp, newName)) {
		Tcl_SetObjResult(interp, Tcl_ObjPrintf(
			"can't rename to \"%s\": command already exists",
			newName));
		Tcl_SetErrorCode(interp, "TCL", "OPERATION", "RENAME",
			"TARGET_EXISTS", static_cast<char *>(nullptr));
		return TCL_ERROR;
	    }
	    IvraObjRef target(QualifiedName(interp, objv[2]));
	    return IvraSendMethodWithArg(obj, interp,
		    IvraGlobalName(interp, IVRA_MOVE), target.get(), 3, nullptr,
		    0);
	}
    }
    return captured[SLOT_RENAME].objProc(cd, interp, objc, objv);
}
