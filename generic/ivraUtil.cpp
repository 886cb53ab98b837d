/*
 * ivraUtil.cpp --
 *
 *	Utility commands of ::ivra: ::ivra::interp (slave interpreters with
 *	the object system loaded) and ::ivra::deprecated.
 */

#include "ivraInt.h"

#include <cstring>

/*
 *----------------------------------------------------------------------
 *
 * IvraInterpCmd --
 *
 *	::ivra::interp ?args?: Tcl's interp command; a slave it creates gets
 *	the object system. The slave is found by the name interp create
 *	returns, so that options and generated names are no problem.
 *
 *----------------------------------------------------------------------
 */

int
IvraInterpCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    Tcl_CmdInfo info;
    if (!Tcl_GetCommandInfo(interp, "::interp", &info)) {
	return IvraVarErrMsg(interp, "invalid command name \"interp\"",
		static_cast<char *>(nullptr));
    }
    Tcl_Obj **words = static_cast<Tcl_Obj **>(
	    ckalloc(sizeof(Tcl_Obj *) * objc));
    words[0] = IvraGlobalName(interp, IVRA_INTERP);
    for (int i = 1; i < objc; i++) {
	words[i] = objv[i];
    }
    int code = info.objProc(info.objClientData, interp, objc, words);
    ckfree(words);
    if (code != TCL_OK || objc < 2
	    || std::strcmp(Tcl_GetString(objv[1]), "create") != 0) {
	return code;
    }

    IvraObjRef slaveName(Tcl_GetObjResult(interp));
    Tcl_Interp *slave = Tcl_GetSlave(interp, Tcl_GetString(slaveName.get()));
    if (slave == nullptr) {
	return IvraVarErrMsg(interp, "Creation of slave interpreter failed",
		static_cast<char *>(nullptr));
    }
    if (Ivra_Init(slave) != TCL_OK) {
	/* The reason is in the slave; bring it over. */
	Tcl_TransferResult(slave, TCL_ERROR, interp);
	return TCL_ERROR;
    }
    Tcl_ResetResult(slave);
    Tcl_SetObjResult(interp, slaveName.get());
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraDeprecatedCmd --
 *
 *	::ivra::deprecated oldcmd ?newcmd?: the deprecation notice on
 *	standard error.
 *
 *----------------------------------------------------------------------
 */

int
IvraDeprecatedCmd(ClientData, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    if (objc < 2 || objc > 3) {
	return IvraObjErrArgCnt(interp, nullptr, "deprecated oldcmd ?newcmd?");
    }
    IvraDeprecatedMsg(Tcl_GetString(objv[1]),
	    objc == 3 ? Tcl_GetString(objv[2]) : nullptr);
    return TCL_OK;
}
