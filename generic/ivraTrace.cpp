/*
 * ivraTrace.cpp --
 *
 *	The two debugging dumps, of the Tcl frame stack and of the method
 *	call stack, on standard error, and the command ::ivra::trace that
 *	reaches them. Both dumps are exported (ivra.h).
 */

#include "ivraInt.h"

#include <cstdio>
#include <cstring>
#include <vector>

/*
 *----------------------------------------------------------------------
 *
 * WriteProcFrame --
 *
 *	Write a frame of the Tcl frame dump in format, which takes the
 *	procedure's full name and the level; "- " (plus tail) for frames
 *	that are not procedure frames with a live command.
 *
 *----------------------------------------------------------------------
 */

static void
WriteProcFrame(Tcl_Interp *interp, CallFrame *framePtr, const char *format,
	const char *tail)
{
    Proc *procPtr = framePtr ? framePtr->procPtr : nullptr;
    if (framePtr == nullptr || !(framePtr->isProcCallFrame & FRAME_IS_PROC)
	    || procPtr == nullptr || procPtr->cmdPtr == nullptr
	    || procPtr->cmdPtr->hPtr == nullptr) {
	std::fprintf(stderr, "- %s", tail);
	return;
    }
    Tcl_Obj *name = Tcl_NewObj();
    Tcl_IncrRefCount(name);
    Tcl_GetCommandFullName(interp,
	    reinterpret_cast<Tcl_Command>(procPtr->cmdPtr), name);
    std::fprintf(stderr, format, Tcl_GetString(name), framePtr->level);
    Tcl_DecrRefCount(name);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraStackTrace --
 *
 *	Dump the Tcl frames from the current one out to the global level,
 *	and the current variable frame, on one line of standard error.
 *
 *----------------------------------------------------------------------
 */

void
IvraStackTrace(Tcl_Interp *interp)
{
    Interp *iPtr = reinterpret_cast<Interp *>(interp);
    CallFrame *framePtr = iPtr->framePtr;

    std::fprintf(stderr, "     TCL STACK: ");
    if (framePtr == nullptr || framePtr == iPtr->rootFramePtr) {
	std::fprintf(stderr, "- ");
    } else {
	for (; framePtr != nullptr && framePtr != iPtr->rootFramePtr;
		framePtr = framePtr->callerPtr) {
	    if (framePtr != iPtr->framePtr) {
		std::fprintf(stderr, ",");
	    }
	    WriteProcFrame(interp, framePtr, " %s (%d)", "");
	}
    }
    std::fprintf(stderr, " VARFRAME: ");
    WriteProcFrame(interp, iPtr->varFramePtr, " %s (%d)\n", "\n");
}

/*
 *----------------------------------------------------------------------
 *
 * IvraCallStackTrace --
 *
 *	Dump the running call chain of the method call stack, oldest entry
 *	first, one line per entry.
 *
 *----------------------------------------------------------------------
 */

void
IvraCallStackTrace(Tcl_Interp *interp)
{
    IvraRuntimeState *rs = IvraState(interp);

    std::fprintf(stderr, "     IVRA CALLSTACK: \n");
    if (rs == nullptr) {
	return;
    }
    std::vector<IvraCallStackEntry *> chain;
    for (IvraCallStackEntry *e = IvraTopCallStackEntry(interp);
	    e->below != nullptr; e = e->below) {
	chain.push_back(e);
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
	IvraCallStackEntry *e = *it;
	std::fprintf(stderr, "       ");
	if (e->self != nullptr) {
	    std::fprintf(stderr, "OBJ: %s, ", IvraObjName(e->self));
	}
	if (e->cls != nullptr) {
	    std::fprintf(stderr, "CL: %s, ", IvraObjName(IvraAsObject(e->cls)));
	}
	std::fprintf(stderr, "PROC: %s, ",
		e->cmdToken ? Tcl_GetCommandName(interp, e->cmdToken) : "");
	switch (e->frameType) {
	case IVRA_FRAME_MIXIN:
	    std::fprintf(stderr, "TYPE=Mixin, ");
	    break;
	case IVRA_FRAME_ACTIVE_FILTER:
	    std::fprintf(stderr, "TYPE=ActiveFilter, ");
	    break;
	case IVRA_FRAME_INACTIVE_FILTER:
	    std::fprintf(stderr, "TYPE=InactiveFilter, ");
	    break;
	default:
	    break;
	}
	if (e->deferredCmd != nullptr) {
	    std::fprintf(stderr, "--destroyed cmd set (%p) ",
		    static_cast<void *>(e->deferredCmd));
	}
	std::fprintf(stderr, "\n");
    }
}

/*
 *----------------------------------------------------------------------
 *
 * Ivra_TraceObjCmd --
 *
 *	::ivra::trace stack|callstack.
 *
 *----------------------------------------------------------------------
 */

int
Ivra_TraceObjCmd(ClientData, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    if (objc != 2) {
	return IvraObjErrArgCnt(interp, nullptr, "::ivra::trace");
    }
    const char *option = Tcl_GetString(objv[1]);
    if (std::strcmp(option, "stack") == 0) {
	IvraStackTrace(interp);
    } else if (std::strcmp(option, "callstack") == 0) {
	IvraCallStackTrace(interp);
    } else {
	return IvraVarErrMsg(interp, "ivratrace: unknown option",
		static_cast<char *>(nullptr));
    }
    return TCL_OK;
}
