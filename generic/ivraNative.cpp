/*
 * ivraNative.cpp --
 *
 *	The exported functions that are thin layers over the dispatcher and
 *	the records, and the interface as two stub-style function tables.
 */

#include "ivraInt.h"

#include <string>

/*
 *----------------------------------------------------------------------
 *
 * IvraCreateObject, IvraCreateClass --
 *
 *	Send create to the class (metaclass), as a script would, so that
 *	its alloc, init and configure steps run; the result is the name.
 *
 *----------------------------------------------------------------------
 */

int
IvraCreateObject(Tcl_Interp *interp, Tcl_Obj *name, IvraClass *cl)
{
    IvraObjRef keep(name);
    return IvraSendMethodWithArg(&cl->object, interp,
	    IvraGlobalName(interp, IVRA_CREATE), name, 3, nullptr, 0);
}

int
IvraCreateClass(Tcl_Interp *interp, Tcl_Obj *name, IvraClass *metaclass)
{
    return IvraCreateObject(interp, name, metaclass);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraDeleteObject, IvraDeleteClass --
 *
 *	Send destroy, so that destroy methods run as for a script.
 *
 *----------------------------------------------------------------------
 */

int
IvraDeleteObject(Tcl_Interp *interp, IvraObject *obj)
{
    return IvraSendMethod(obj, interp, IvraGlobalName(interp, IVRA_DESTROY),
	    2, nullptr, 0);
}

int
IvraDeleteClass(Tcl_Interp *interp, IvraClass *cl)
{
    return IvraDeleteObject(interp, &cl->object);
}

/*
 *----------------------------------------------------------------------
 *
 * AddMethod --
 *
 *	Creates (or replaces) the command <namespace>::<name>. A method
 *	that cannot be made (no namespace, which the caller has reported,
 *	or an interpreter being deleted, where nobody reads a result) still
 *	owns its client data: the delete procedure releases it, as the
 *	command's deletion would have.
 *
 *----------------------------------------------------------------------
 */

static void
AddMethod(Tcl_Interp *interp, Tcl_Namespace *ns, const char *name,
	Tcl_ObjCmdProc *proc, ClientData clientData,
	Tcl_CmdDeleteProc *deleteProc)
{
    Tcl_Command cmd = nullptr;
    if (ns != nullptr) {
	std::string full = ns->fullName;
	full += "::";
	full += name;
	cmd = Tcl_CreateObjCommand(interp, full.c_str(), proc, clientData,
		deleteProc);
    }
    if (cmd == nullptr && deleteProc != nullptr) {
	deleteProc(clientData);
    }
}

/*
 *----------------------------------------------------------------------
 *
 * IvraAddPMethod, IvraAddIMethod --
 *
 *	Define a compiled per-object (instance) method; the object gets its
 *	namespace on demand. An object whose namespace cannot be made or a
 *	class whose namespace is gone gets nothing: the delete procedure is
 *	called and the interpreter result holds the error (the functions
 *	return nothing, so that is where a caller finds it).
 *
 *----------------------------------------------------------------------
 */

void
IvraAddPMethod(Tcl_Interp *interp, IvraObject *obj, const char *name,
	Tcl_ObjCmdProc *proc, ClientData clientData,
	Tcl_CmdDeleteProc *deleteProc)
{
    Tcl_Namespace *ns = nullptr;
    if (IvraMakeObjNamespace(interp, obj) == TCL_OK) {
	ns = obj->objNamespace;
    }
    AddMethod(interp, ns, name, proc, clientData, deleteProc);
}

void
IvraAddIMethod(Tcl_Interp *interp, IvraClass *cl, const char *name,
	Tcl_ObjCmdProc *proc, ClientData clientData,
	Tcl_CmdDeleteProc *deleteProc)
{
    if (cl->classNamespace == nullptr) {
	IvraObjRef nameObj(Tcl_NewStringObj(name, -1));
	(void) IvraRefuseLostNamespace(interp, cl, nameObj.get());
    }
    AddMethod(interp, cl->classNamespace, name, proc, clientData,
	    deleteProc);
}

/*
 *----------------------------------------------------------------------
 *
 * RemoveMethod --
 *
 *	Deletes the method command of that name in the namespace if there
 *	is one; the result is Tcl_DeleteCommandFromToken's, 0 when there is
 *	none.
 *
 *----------------------------------------------------------------------
 */

static int
RemoveMethod(Tcl_Interp *interp, Tcl_Namespace *ns, const char *name)
{
    if (ns == nullptr) {
	return 0;
    }
    Tcl_Command cmd = IvraLookupMethodInNamespace(name, ns);
    if (cmd == nullptr) {
	return 0;
    }
    return Tcl_DeleteCommandFromToken(interp, cmd);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraRemovePMethod, IvraRemoveIMethod --
 *
 *	Delete a per-object (instance) method, as RemoveMethod.
 *
 *----------------------------------------------------------------------
 */

int
IvraRemovePMethod(Tcl_Interp *interp, IvraObject *obj, const char *name)
{
    return RemoveMethod(interp, obj->objNamespace, name);
}

int
IvraRemoveIMethod(Tcl_Interp *interp, IvraClass *cl, const char *name)
{
    return RemoveMethod(interp, cl->classNamespace, name);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraSetObjClientData --
 *
 *	IvraSetObjClientData, IvraGetObjClientData, IvraSetClassClientData,
 *	IvraGetClassClientData --
 *	The one word a native extension may keep in a record (NULL when
 *	never set).
 *
 *----------------------------------------------------------------------
 */

void
IvraSetObjClientData(IvraObject *obj, ClientData data)
{
    IvraRequireObjectOpt(obj);
    obj->extras->clientData = data;
}

ClientData
IvraGetObjClientData(IvraObject *obj)
{
    return (obj && obj->extras) ? obj->extras->clientData : nullptr;
}

void
IvraSetClassClientData(IvraClass *cl, ClientData data)
{
    IvraRequireClassOpt(cl);
    cl->extras->clientData = data;
}

ClientData
IvraGetClassClientData(IvraClass *cl)
{
    return (cl && cl->extras) ? cl->extras->clientData : nullptr;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraRequireObjNamespace --
 *
 *	Gives the object its namespace if it has none yet.
 *
 *----------------------------------------------------------------------
 */

void
IvraRequireObjNamespace(Tcl_Interp *interp, IvraObject *obj)
{
    (void) IvraMakeObjNamespace(interp, obj);
}

/*
 * The function tables. Slots without a function are null.
 */
static const IvraIntStubs ivraIntStubs = {
    IVRA_STUBS_MAGIC, nullptr,
    IvraErrMsg, IvraVarErrMsg, IvraErrInProc, IvraObjErrArgCnt,
    IvraErrBadVal, IvraObjErrType, IvraStackTrace, IvraCallStackTrace,
    nullptr, nullptr,
    IvraRemoveClasses, IvraAddClass, IvraComputePrecedence,
    IvraComputeDependents, IvraDeprecatedMsg, IvraSetObjClientData,
    IvraGetObjClientData, IvraSetClassClientData, IvraGetClassClientData,
    IvraRequireObjectOpt, IvraRequireClassOpt, IvraRequireObjNamespace
};

static const IvraStubHooks ivraStubHooks = {&ivraIntStubs};

const IvraStubs ivraStubs = {
    IVRA_STUBS_MAGIC, &ivraStubHooks,
    Ivra_Init, nullptr, IvraIsClass, nullptr, IvraGetObject, IvraGetClass,
    IvraCreateObject, nullptr, IvraCreateClass, IvraDeleteObject,
    IvraDeleteClass, IvraAddPMethod, IvraAddIMethod, IvraRemovePMethod,
    IvraRemoveIMethod, IvraOSetInstVar, IvraOGetInstVar, IvraInstVar,
    nullptr, IvraOSetInstVar2, IvraOGetInstVar2, IvraUnsetInstVar2,
    Ivra_TraceObjCmd
};
