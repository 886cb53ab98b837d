/*
 * ivraErrors.cpp --
 *
 *	The helpers every command of the system uses to report failures, so
 *	that argument-count, type and value errors read alike everywhere.
 *	The message helpers return TCL_ERROR (the deprecation notice aside);
 *	the method prologues return the receiver, or NULL after an error.
 */

#include "ivraInt.h"

#include <cstdarg>
#include <cstdio>

/*
 *----------------------------------------------------------------------
 *
 * IvraErrMsg --
 *
 *	The result becomes msg, freed as freeProc says.
 *
 *----------------------------------------------------------------------
 */

int
IvraErrMsg(Tcl_Interp *interp, const char *msg, Tcl_FreeProc *freeProc)
{
    Tcl_SetResult(interp, const_cast<char *>(msg), freeProc);
    return TCL_ERROR;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraVarErrMsg --
 *
 *	The result becomes the given strings concatenated; a null pointer
 *	ends the list.
 *
 *----------------------------------------------------------------------
 */

int
IvraVarErrMsg(Tcl_Interp *interp, ...)
{
    va_list args;
    Tcl_ResetResult(interp);
    va_start(args, interp);
    for (;;) {
	const char *piece = va_arg(args, const char *);
	if (piece == nullptr) {
	    break;
	}
	Tcl_AppendResult(interp, piece, static_cast<char *>(nullptr));
    }
    va_end(args);
    return TCL_ERROR;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraErrInProc --
 *
 *	One error-trace line per dispatch level: "\n    obj cls->method".
 *
 *----------------------------------------------------------------------
 */

int
IvraErrInProc(Tcl_Interp *interp, Tcl_Obj *objName, Tcl_Obj *clName,
	const char *procName)
{
    Tcl_Obj *line = Tcl_NewStringObj("\n    ", 5);
    Tcl_AppendObjToObj(line, objName);
    if (clName != nullptr) {
	Tcl_AppendToObj(line, " ", 1);
	Tcl_AppendObjToObj(line, clName);
    }
    Tcl_AppendStringsToObj(line, "->", procName,
	    static_cast<char *>(nullptr));
    Tcl_AppendObjToErrorInfo(interp, line);
    return TCL_ERROR;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraObjErrArgCnt --
 *
 *	The usage message "wrong # args: should be {cmdName args}"; either
 *	part may be NULL. The error code is Tcl's own for a wrong word count.
 *
 *----------------------------------------------------------------------
 */

int
IvraObjErrArgCnt(Tcl_Interp *interp, Tcl_Obj *cmdName,
	const char *argDescription)
{
    Tcl_ResetResult(interp);
    Tcl_AppendResult(interp, "wrong # args: should be {",
	    static_cast<char *>(nullptr));
    if (cmdName != nullptr) {
	Tcl_AppendResult(interp, Tcl_GetString(cmdName), " ",
		static_cast<char *>(nullptr));
    }
    if (argDescription != nullptr) {
	Tcl_AppendResult(interp, argDescription, static_cast<char *>(nullptr));
    }
    Tcl_AppendResult(interp, "}", static_cast<char *>(nullptr));
    Tcl_SetErrorCode(interp, "TCL", "WRONGARGS", static_cast<char *>(nullptr));
    return TCL_ERROR;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraErrBadVal --
 *
 *	"expected <what> but got <value>", the value as a list element.
 *
 *----------------------------------------------------------------------
 */

int
IvraErrBadVal(Tcl_Interp *interp, const char *expected, const char *value)
{
    Tcl_ResetResult(interp);
    Tcl_AppendResult(interp, "expected ", expected, " but got",
	    static_cast<char *>(nullptr));
    Tcl_AppendElement(interp, value);
    return TCL_ERROR;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraObjErrType --
 *
 *	A method called on a receiver of the wrong kind.
 *
 *----------------------------------------------------------------------
 */

int
IvraObjErrType(Tcl_Interp *interp, Tcl_Obj *name, const char *typeName)
{
    Tcl_ResetResult(interp);
    Tcl_AppendResult(interp, "'", Tcl_GetString(name),
	    "' method should be called on '", typeName, "'",
	    static_cast<char *>(nullptr));
    return TCL_ERROR;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraDestroyedError --
 *
 *	"can't <action>: object <name> <how>": the object a command works on
 *	was destroyed under it, by a trace or an event say, or is being
 *	destroyed. The error code IVRA DESTROYED <name> lets scripts tell this
 *	from other failures.
 *
 *----------------------------------------------------------------------
 */

int
IvraDestroyedError(Tcl_Interp *interp, const char *action, Tcl_Obj *nameObj,
	const char *how)
{
    const char *name = Tcl_GetString(nameObj);
    IvraVarErrMsg(interp, "can't ", action, ": object ", name, " ", how,
	    static_cast<char *>(nullptr));
    Tcl_SetErrorCode(interp, "IVRA", "DESTROYED", name,
	    static_cast<char *>(nullptr));
    return TCL_ERROR;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraDeprecatedMsg --
 *
 *	Notice on standard error; returns the count of its last write.
 *
 *----------------------------------------------------------------------
 */

int
IvraDeprecatedMsg(const char *oldName, const char *newName)
{
    std::fprintf(stderr, "**\n**\n** The command/method <%s> is deprecated.\n",
	    oldName);
    if (newName != nullptr) {
	std::fprintf(stderr, "** Use <%s> instead.\n", newName);
    }
    return std::fprintf(stderr, "**\n");
}

/*
 *----------------------------------------------------------------------
 *
 * IvraMethodPrologueError --
 *
 *	The failure of a compiled method's prologue (IvraMethodObject,
 *	IvraMethodClass): the type error when the receiver is not of the
 *	kind, else the usage message for the receiver. Always NULL.
 *
 *----------------------------------------------------------------------
 */

IvraObject *
IvraMethodPrologueError(Tcl_Interp *interp, IvraObject *receiver,
	Tcl_Obj *const objv[], const char *kind, const char *usage)
{
    if (receiver == nullptr) {
	IvraObjErrType(interp, objv[0], kind);
    } else {
	IvraObjErrArgCnt(interp, receiver->nameObj, usage);
    }
    return nullptr;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraReportChannel --
 *
 *	Where reports that have no caller to go to (a failed destroy method,
 *	a failed exit handler) are written: standard error, which a safe
 *	interpreter has only if its master gave it that channel, as Tcl's
 *	own reports of a safe interpreter's background errors do not reach
 *	it either. NULL: the report is dropped.
 *
 *----------------------------------------------------------------------
 */

Tcl_Channel
IvraReportChannel(Tcl_Interp *interp)
{
    if (!Tcl_IsSafe(interp)) {
	return Tcl_GetStdChannel(TCL_STDERR);
    }
    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
    Tcl_Channel chan = Tcl_GetChannel(interp, "stderr", nullptr);
    Tcl_RestoreInterpState(interp, saved);
    return chan;
}
