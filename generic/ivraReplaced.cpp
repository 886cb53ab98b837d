/*
 * ivraReplaced.cpp --
 *
 *	Tcl commands the core takes over while it is loaded, and the Tcl
 *	command procedures it calls directly.
 *
 *	"info body" hides the namespace-switch line a body may start with,
 *	"rename" of an object moves the object, and "info level", "uplevel"
 *	and "upvar" see the call frames as if filters that already passed a
 *	call on with next were not there. Without such filters on the call
 *	stack all of them do exactly what Tcl's own commands do, because they
 *	are Tcl's own procedures, called with the same words.
 *
 *	Tcl 8.6 compiles some of these commands into bytecode instead of
 *	calling them. "info" is an ensemble that compiles "info body" into a
 *	call of ::tcl::info::body, so the subcommand implementations
 *	::tcl::info::level and ::tcl::info::body are the ones replaced, and
 *	"info exists" and the like stay compiled. upvar loses its compile
 *	procedure while the core is loaded, so that every use goes through
 *	the replacement (its messages are the same either way). So does
 *	"info level": inline, it would count the frames of filters that
 *	passed the call on, as Tcl sees them; a bad level is then reported
 *	as by the command (as in code that Tcl does not compile).
 *
 *	expr, incr and subst are not replaced: their procedures are captured
 *	so that guards, assertions, the incr method and parameter defaults
 *	reach Tcl's commands even when a script has redefined them.
 */

#include "ivraInt.h"

#include <cstring>
#include <new>

/*
 * The captured procedures, process-wide: Tcl's command procedures are the
 * same in every interpreter. A slot is filled, under the mutex, by the
 * first interpreter whose command of that name is Tcl's own (no client
 * data); afterwards it is only read.
 */
enum CapturedSlot {
    SLOT_EXPR, SLOT_INCR, SLOT_SUBST, SLOT_INFO_LEVEL, SLOT_INFO_BODY,
    SLOT_RENAME, SLOT_UPLEVEL, SLOT_UPVAR, SLOT_COUNT
};

struct CapturedCommand {
    Tcl_ObjCmdProc *objProc;
    Tcl_ObjCmdProc *nreProc;
    CompileProc *compileProc;
};

static CapturedCommand captured[SLOT_COUNT];
static int allCaptured;
TCL_DECLARE_MUTEX(capturedMutex)

static int InfoLevelCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);
static int InfoBodyCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);
static int RenameCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);
static int UplevelCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);
static int UplevelNR(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);
static int UpvarCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);

/*
 * What each slot holds: the command's full name and, for the replaced
 * ones, the replacement procedures.
 */
struct SlotSpec {
    const char *name;
    Tcl_ObjCmdProc *replacement;
    Tcl_ObjCmdProc *replacementNR;
    bool keepCompiled;			/* leave Tcl's compile procedure */
};

static constexpr SlotSpec slotSpecs[SLOT_COUNT] = {
    {"::expr", nullptr, nullptr, true},
    {"::incr", nullptr, nullptr, true},
    {"::subst", nullptr, nullptr, true},
    {"::tcl::info::level", InfoLevelCmd, nullptr, false},
    {"::tcl::info::body", InfoBodyCmd, nullptr, false},
    {"::rename", RenameCmd, nullptr, false},
    {"::uplevel", UplevelCmd, UplevelNR, false},
    {"::upvar", UpvarCmd, nullptr, false},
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
		captured[slot] = {cmdPtr->objProc, cmdPtr->nreProc,
			cmdPtr->compileProc};
	    } else {
		complete = 0;
	    }
	}
	if (spec.replacement && captured[slot].objProc) {
	    cmdPtr->objProc = spec.replacement;
	    cmdPtr->nreProc = spec.replacementNR;
	    if (!spec.keepCompiled) {
		cmdPtr->compileProc = nullptr;
	    }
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
	    cmdPtr->compileProc = captured[slot].compileProc;
	}
    }
}

/*
 *----------------------------------------------------------------------
 *
 * IvraCallCapturedCommand --
 *
 *	Call Tcl's expr, incr or subst procedure directly. The first word
 *	becomes the command's own name, so Tcl's messages read as usual.
 *
 *----------------------------------------------------------------------
 */

int
IvraCallCapturedCommand(Tcl_Interp *interp, IvraName which, int objc,
	Tcl_Obj *const objv[])
{
    enum { WORDS_ON_STACK = 8 };
    int slot = which == IVRA_EXPR ? SLOT_EXPR
	    : which == IVRA_INCR ? SLOT_INCR : SLOT_SUBST;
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
 * IvraHasFilterEntries --
 *
 *	Whether a filter runs or waits somewhere on the method call stack;
 *	only then do the frame views differ from Tcl's.
 *
 *----------------------------------------------------------------------
 */

int
IvraHasFilterEntries(Tcl_Interp *interp)
{
    IvraRuntimeState *rs = IvraState(interp);

    if (!rs) {
	return 0;
    }
    for (IvraCallStackEntry *e = rs->stackTop; e > rs->stackEntries; e--) {
	if (e->frameType == IVRA_FRAME_ACTIVE_FILTER
		|| e->frameType == IVRA_FRAME_INACTIVE_FILTER) {
	    return 1;
	}
    }
    return 0;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraFilterFrameView::IvraFilterFrameView --
 *
 *	Present the interpreter's frames without the frames of filters that
 *	passed their call on (InactiveFilter entries): a chain of copies of
 *	the other frames becomes the interpreter's frame chain, with caller
 *	links and levels renumbered as if the left-out frames had never been
 *	pushed. The global frame at level 0 stays the real one. The entries
 *	left out are marked with this view's depth.
 *
 *----------------------------------------------------------------------
 */

IvraFilterFrameView::IvraFilterFrameView(Tcl_Interp *interp)
    : iPtr_(reinterpret_cast<Interp *>(interp)),
      savedFrame_(iPtr_->framePtr), savedVarFrame_(iPtr_->varFramePtr),
      copies_(nullptr)
{
    IvraRuntimeState *rs = IvraState(interp);
    CallFrame *root = iPtr_->rootFramePtr;
    CallFrame *last = nullptr;
    CallFrame *varCopy = nullptr;
    IvraCallStackEntry *e = rs->stackTop;

    depth_ = ++rs->hideDepth;
    for (CallFrame *f = savedFrame_; f && f != root; f = f->callerPtr) {
	while (e > rs->stackEntries && e->hideMark > 0) {
	    e--;
	}
	int isMethod = IvraIsMethodFrame(f);
	if (isMethod && e > rs->stackEntries
		&& e->frameType == IVRA_FRAME_INACTIVE_FILTER
		&& e->cmdToken == reinterpret_cast<Tcl_Command>(
			f->procPtr->cmdPtr)) {
	    e->hideMark = depth_;
	    e--;
	    continue;
	}
	CallFrame *copy = static_cast<CallFrame *>(ckalloc(sizeof(CallFrame)));
	*copy = *f;
	copy->callerPtr = root;
	if (f == savedVarFrame_) {
	    varCopy = copy;
	}
	if (last) {
	    last->callerPtr = copy;
	} else {
	    copies_ = copy;
	}
	last = copy;
	if (isMethod) {
	    e--;
	}
    }
    if (!varCopy) {
	varCopy = savedVarFrame_ == root ? root : copies_ ? copies_ : root;
    }

    /* Caller-variable links point at the copy of the same level. */
    for (CallFrame *c = copies_; c && c != root; c = c->callerPtr) {
	CallFrame *target = c->callerVarPtr;
	if (!target) {
	    continue;
	}
	if (target == root) {
	    c->callerVarPtr = root;
	    continue;
	}
	CallFrame *found = c->callerPtr;
	for (CallFrame *s = c; s && s != root; s = s->callerPtr) {
	    if (s->level == target->level && s != c) {
		found = s;
		break;
	    }
	}
	c->callerVarPtr = found;
    }

    /* Levels count the frames reachable along caller-variable links. */
    int n = 0;
    CallFrame *top = copies_ ? copies_ : root;
    for (CallFrame *c = top; c && c != root; c = c->callerVarPtr) {
	n++;
    }
    for (CallFrame *c = top; c && c != root; c = c->callerVarPtr) {
	c->level = n--;
    }
    iPtr_->framePtr = copies_ ? copies_ : root;
    iPtr_->varFramePtr = varCopy;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraFilterFrameView::~IvraFilterFrameView --
 *
 *	Put the real frames back. A procedure frame that had no variable
 *	table of its own takes over the table its copy created (so variables
 *	made through the view, by upvar for instance, survive). The marks of
 *	this view are cleared.
 *
 *----------------------------------------------------------------------
 */

IvraFilterFrameView::~IvraFilterFrameView()
{
    IvraRuntimeState *rs = IvraState(reinterpret_cast<Tcl_Interp *>(iPtr_));
    CallFrame *root = iPtr_->rootFramePtr;
    IvraCallStackEntry *marker = rs->stackTop;
    CallFrame *c = copies_;

    iPtr_->framePtr = savedFrame_;
    iPtr_->varFramePtr = savedVarFrame_;
    for (CallFrame *r = savedFrame_; r && r != root && c && c != root;
	    r = r->callerPtr) {
	int isMethod = IvraIsMethodFrame(r);
	if (isMethod && marker > rs->stackEntries && marker->hideMark) {
	    marker--;
	    continue;
	}
	if (!r->varTablePtr && c->varTablePtr) {
	    r->varTablePtr = c->varTablePtr;
	}
	CallFrame *next = c->callerPtr;
	ckfree(c);
	c = next;
	if (isMethod && marker > rs->stackEntries) {
	    marker--;
	}
    }
    while (c && c != root) {
	CallFrame *next = c->callerPtr;
	ckfree(c);
	c = next;
    }
    for (IvraCallStackEntry *e = rs->stackTop; e > rs->stackEntries; e--) {
	if (e->hideMark == depth_) {
	    e->hideMark = 0;
	}
    }
    rs->hideDepth--;
}

/*
 *----------------------------------------------------------------------
 *
 * CallCaptured --
 *
 *	Call Tcl's own procedure of a replaced command, seen through the
 *	filter-transparent view when filters are on the call stack.
 *
 *----------------------------------------------------------------------
 */

static int
CallCaptured(int slot, bool viewed, ClientData cd, Tcl_Interp *interp,
	int objc, Tcl_Obj *const objv[])
{
    if (viewed && IvraHasFilterEntries(interp)) {
	IvraFilterFrameView view(interp);
	return captured[slot].objProc(cd, interp, objc, objv);
    }
    return captured[slot].objProc(cd, interp, objc, objv);
}

/*
 *----------------------------------------------------------------------
 *
 * InfoLevelCmd, UpvarCmd --
 *
 *	info level and upvar: Tcl's, with the filter-transparent view.
 *
 *----------------------------------------------------------------------
 */

static int
InfoLevelCmd(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    int result = CallCaptured(SLOT_INFO_LEVEL, true, cd, interp, objc, objv);
    if (result == TCL_ERROR && objc == 2 && std::strncmp(TclGetString(
	    Tcl_GetObjResult(interp)), "bad level", 9) == 0) {
	/* The error code of Tcl's inline form, which this one replaces. */
	Tcl_SetErrorCode(interp, "TCL", "LOOKUP", "STACK_LEVEL",
		TclGetString(objv[1]), static_cast<char *>(nullptr));
    }
    return result;
}

static int
UpvarCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    return CallCaptured(SLOT_UPVAR, true, cd, interp, objc, objv);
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
 * RenameCmd --
 *
 *	rename: renaming a live object moves it (the move method keeps the
 *	object's state and methods together); anything else is Tcl's rename.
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
	    return IvraSendMethodWithArg(obj, interp,
		    IvraGlobalName(interp, IVRA_MOVE), objv[2], 3, nullptr, 0);
	}
    }
    return captured[SLOT_RENAME].objProc(cd, interp, objc, objv);
}

/*
 *----------------------------------------------------------------------
 *
 * UplevelNR, UplevelCmd --
 *
 *	uplevel: Tcl's (on the NR engine, so a script run by it may yield),
 *	with the filter-transparent view for the whole evaluation.
 *
 *----------------------------------------------------------------------
 */

static int
EndUplevelView(ClientData data[], Tcl_Interp *, int result)
{
    IvraFilterFrameView *view = static_cast<IvraFilterFrameView *>(data[0]);

    view->~IvraFilterFrameView();
    ckfree(view);
    return result;
}

static int
UplevelNR(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (IvraHasFilterEntries(interp)) {
	void *mem = ckalloc(sizeof(IvraFilterFrameView));
	Tcl_NRAddCallback(interp, EndUplevelView,
		new (mem) IvraFilterFrameView(interp), nullptr, nullptr,
		nullptr);
    }
    return captured[SLOT_UPLEVEL].nreProc(cd, interp, objc, objv);
}

static int
UplevelCmd(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    return Tcl_NRCallObjProc(interp, UplevelNR, cd, objc, objv);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraUplevel --
 *
 *	The uplevel replacement for the core's own use (self's calling
 *	context): the same as the command, whatever a script calls
 *	"uplevel".
 *
 *----------------------------------------------------------------------
 */

int
IvraUplevel(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    return UplevelCmd(nullptr, interp, objc, objv);
}
