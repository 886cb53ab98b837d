/*
 * ivraMethods.cpp --
 *
 *	Defining methods: per-object procedures (proc), instance procedures
 *	(instproc), Tcl commands imported as methods (tclcmd, insttclcmd)
 *	and the forwarding method they install, the lookup method procsearch,
 *	and the command ::ivra::initProcNS.
 *
 *	A method written in Tcl is an ordinary Tcl procedure in a namespace
 *	the dispatcher searches: the object's own namespace for per-object
 *	methods, the class's method namespace for instance methods. Bodies are
 *	stored exactly as written; the dispatcher runs them with the caller's
 *	namespace as the current namespace, so no switching line is put in
 *	front of them.
 */

#include "ivraInt.h"

#include <cstring>

static constexpr const char procUsage[] =
	"proc name args body ?preAssertion postAssertion?";
static constexpr const char instprocUsage[] =
	"instproc name args body ?preAssertion postAssertion?";

/*
 *----------------------------------------------------------------------
 *
 * IsDeleteRequest --
 *
 *	A definition whose argument list and body are both empty strings
 *	deletes the method instead of defining it.
 *
 *----------------------------------------------------------------------
 */

static bool
IsDeleteRequest(Tcl_Obj *const objv[])
{
    int argLen, bodyLen;

    Tcl_GetStringFromObj(objv[2], &argLen);
    Tcl_GetStringFromObj(objv[3], &bodyLen);
    return argLen == 0 && bodyLen == 0;
}

/*
 *----------------------------------------------------------------------
 *
 * CreateMethodProcedure --
 *
 *	Create (or replace) the Tcl procedure of a method in the namespace
 *	nsPtr. The words are those of the defining method: the method's own
 *	word, name, args, body and optionally the pre- and post-condition
 *	lists. Tcl's own proc command does the work, run from a frame on the
 *	target namespace, so that a refused definition leaves the previous
 *	procedure in place (names are simple: IvraRefuseQualifiedName).
 *
 *	With six words the conditions replace those recorded for the name;
 *	with four words recorded conditions stay in force.
 *
 * Results:
 *	TCL_OK, or TCL_ERROR with Tcl's message.
 *
 *----------------------------------------------------------------------
 */

static int
CreateMethodProcedure(Tcl_Interp *interp, Tcl_Namespace *nsPtr,
	IvraAssertionStore *store, int objc, Tcl_Obj *const objv[])
{
    Tcl_CallFrame frame;

    if (Tcl_PushCallFrame(interp, &frame, nsPtr, 0) != TCL_OK) {
	return TCL_ERROR;
    }
    int code = Tcl_ProcObjCmd(nullptr, interp, 4, objv);
    Tcl_PopCallFrame(interp);

    if (code == TCL_OK && objc == 6 && store) {
	IvraRecordMethodConditions(store, Tcl_GetString(objv[1]), objv[4],
		objv[5]);
    }
    return code;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraRefuseQualifiedName --
 *
 *	A method is a command of the object's or the class's own namespace,
 *	found there by its simple name. A name with "::" in it would define
 *	a command in another namespace, perhaps that of another class (past
 *	the protection of the root classes' life-cycle methods), and it
 *	could never be called as a method. Every defining method asks.
 *
 * Results:
 *	TCL_OK for a simple name, else TCL_ERROR with a message.
 *
 *----------------------------------------------------------------------
 */

int
IvraRefuseQualifiedName(Tcl_Interp *interp, Tcl_Obj *nameObj)
{
    const char *name = Tcl_GetString(nameObj);

    if (std::strstr(name, "::") == nullptr) {
	return TCL_OK;
    }
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("can't define method \"%s\": "
	    "method names can't be qualified", name));
    Tcl_SetErrorCode(interp, "IVRA", "METHOD", "QUALIFIED", name,
	    static_cast<char *>(nullptr));
    return TCL_ERROR;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraRefuseLostNamespace --
 *
 *	A class whose method namespace was deleted has nowhere to define
 *	instance methods: a null namespace would make Tcl define them in the
 *	caller's, where they would replace any command of that name. Every
 *	instance-method definer asks.
 *
 * Results:
 *	TCL_OK while the class has its namespace, else TCL_ERROR with a
 *	message.
 *
 *----------------------------------------------------------------------
 */

int
IvraRefuseLostNamespace(Tcl_Interp *interp, IvraClass *cl, Tcl_Obj *nameObj)
{
    if (cl->classNamespace != nullptr) {
	return TCL_OK;
    }
    const char *name = Tcl_GetString(nameObj);
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("can't define method \"%s\": "
	    "the method namespace of %s was deleted", name,
	    IvraObjName(&cl->object)));
    Tcl_SetErrorCode(interp, "IVRA", "METHOD", "NAMESPACE", name,
	    static_cast<char *>(nullptr));
    return TCL_ERROR;
}

/*
 *----------------------------------------------------------------------
 *
 * DeleteMethodCommand --
 *
 *	Delete the method named by nameObj from nsPtr, if there is one
 *	(child objects are not methods and stay). Deleting what does not
 *	exist is not an error.
 *
 *----------------------------------------------------------------------
 */

static void
DeleteMethodCommand(Tcl_Interp *interp, Tcl_Namespace *nsPtr,
	IvraAssertionStore *store, Tcl_Obj *nameObj)
{
    const char *name = Tcl_GetString(nameObj);

    if (store != nullptr) {
	IvraRemoveMethodConditions(store, name);
    }
    if (nsPtr != nullptr) {
	Tcl_Command cmd = IvraLookupMethodInNamespace(name, nsPtr);
	if (cmd != nullptr) {
	    Tcl_DeleteCommandFromToken(interp, cmd);
	}
    }
}

/*
 *----------------------------------------------------------------------
 *
 * RequireObjectStore, RequireClassStore --
 *
 *	The assertion store of an object or class, created with the optional
 *	record on the first method definition.
 *
 *----------------------------------------------------------------------
 */

static IvraAssertionStore *
RequireObjectStore(IvraObject *obj)
{
    IvraRequireObjectOpt(obj);
    if (obj->extras->assertionStore == nullptr) {
	obj->extras->assertionStore = IvraNewAssertionStore();
    }
    return obj->extras->assertionStore;
}

static IvraAssertionStore *
RequireClassStore(IvraClass *cl)
{
    IvraRequireClassOpt(cl);
    if (cl->extras->assertionStore == nullptr) {
	cl->extras->assertionStore = IvraNewAssertionStore();
    }
    return cl->extras->assertionStore;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraProcMethod --
 *
 *	obj proc name args body ?pre post?: define or delete a per-object
 *	method. The object's filter order depends on which procedures exist
 *	and is recomputed at once.
 *
 *----------------------------------------------------------------------
 */

int
IvraProcMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraObject *obj = IvraMethodObject(interp, cd, objc, objv, 0, -1, nullptr);
    if (obj == nullptr) {
	return TCL_ERROR;
    }
    if (objc != 4 && objc != 6) {
	return IvraObjErrArgCnt(interp, obj->nameObj, procUsage);
    }

    int code = TCL_OK;
    if (IsDeleteRequest(objv)) {
	DeleteMethodCommand(interp, obj->objNamespace,
		obj->extras ? obj->extras->assertionStore : nullptr, objv[1]);
    } else if (IvraRefuseQualifiedName(interp, objv[1]) != TCL_OK) {
	return TCL_ERROR;
    } else {
	/* Without its namespace the procedure would go to the caller's. */
	if (IvraMakeObjNamespace(interp, obj) != TCL_OK) {
	    return TCL_ERROR;
	}
	code = CreateMethodProcedure(interp, obj->objNamespace,
		RequireObjectStore(obj), objc, objv);
    }
    IvraBuildFilterOrder(interp, obj);
    if (code == TCL_OK) {
	Tcl_ResetResult(interp);
    }
    return code;
}

/*
 *----------------------------------------------------------------------
 *
 * IsProtectedMethod --
 *
 *	The life-cycle methods of the root classes cannot be redefined or
 *	deleted there (only in subclasses): without them no object could be
 *	created or destroyed any more.
 *
 *----------------------------------------------------------------------
 */

static bool
IsProtectedMethod(Tcl_Interp *interp, IvraClass *cl, const char *name)
{
    IvraRuntimeState *state = IvraState(interp);

    if (cl == state->rootClass) {
	return std::strcmp(name, "destroy") == 0;
    }
    if (cl == state->rootMetaclass) {
	return std::strcmp(name, "instdestroy") == 0
		|| std::strcmp(name, "alloc") == 0
		|| std::strcmp(name, "create") == 0;
    }
    return false;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraInstprocMethod --
 *
 *	cl instproc name args body ?pre post?: define or delete an instance
 *	method. Filter orders of the class's instances and of its subclasses'
 *	instances may refer to the replaced procedure and are reset.
 *
 *----------------------------------------------------------------------
 */

int
IvraInstprocMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraClass *cl = IvraMethodClass(interp, cd, objc, objv, 0, -1, nullptr);
    if (cl == nullptr) {
	return TCL_ERROR;
    }
    if (objc != 4 && objc != 6) {
	return IvraObjErrArgCnt(interp, cl->object.nameObj, instprocUsage);
    }
    const char *name = Tcl_GetString(objv[1]);
    if (IsProtectedMethod(interp, cl, name)) {
	const char *clName = IvraObjName(&cl->object);
	return IvraVarErrMsg(interp, clName, " instproc: '", name, "' of ",
		clName, " can not be overwritten. Derive a ", "sub-class",
		static_cast<char *>(nullptr));
    }

    int code = TCL_OK;
    if (IsDeleteRequest(objv)) {
	DeleteMethodCommand(interp, cl->classNamespace,
		cl->extras ? cl->extras->assertionStore : nullptr, objv[1]);
    } else if (IvraRefuseQualifiedName(interp, objv[1]) != TCL_OK) {
	return TCL_ERROR;
    } else if (IvraRefuseLostNamespace(interp, cl, objv[1]) != TCL_OK) {
	return TCL_ERROR;
    } else {
	code = CreateMethodProcedure(interp, cl->classNamespace,
		RequireClassStore(cl), objc, objv);
    }
    IvraResetFilterOrdersBelow(interp, cl);
    if (code == TCL_OK) {
	Tcl_ResetResult(interp);
    }
    return code;
}

/*
 *----------------------------------------------------------------------
 *
 * ResolveForwardTarget --
 *
 *	The Tcl command an imported method runs. The name is resolved as
 *	Tcl would in the object's variable context (the object's namespace,
 *	then the global one); when that finds a forwarding method itself, as
 *	it does for a per-object import living in the object's namespace, the
 *	global command of that name is meant.
 *
 * Results:
 *	The command, or NULL when there is none (Tcl then reports the
 *	invalid command name in the usual way).
 *
 *----------------------------------------------------------------------
 */

static Tcl_Command
ResolveForwardTarget(Tcl_Interp *interp, Tcl_Obj *nameObj)
{
    Tcl_Command cmd = Tcl_GetCommandFromObj(interp, nameObj);
    Tcl_CmdInfo info;

    if (cmd && Tcl_GetCommandInfoFromToken(cmd, &info)
	    && info.objProc == IvraForwardToTclCommand) {
	cmd = Tcl_FindCommand(interp, Tcl_GetString(nameObj), nullptr,
		TCL_GLOBAL_ONLY);
	if (cmd && Tcl_GetCommandInfoFromToken(cmd, &info)
		&& info.objProc == IvraForwardToTclCommand) {
	    cmd = nullptr;
	}
    }
    return cmd;
}

/*
 *----------------------------------------------------------------------
 *
 * ForwardNR --
 *
 *	Runs the target command with the received words, the method name
 *	first, so Tcl's own messages name the command as the user wrote it.
 *
 *----------------------------------------------------------------------
 */

static int
ForwardNR(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    Command *cmdPtr = static_cast<Command *>(cd);

    if (cmdPtr == nullptr) {
	return Tcl_EvalObjv(interp, objc, objv, 0);
    }
    return TclNREvalObjv(interp, objc, const_cast<Tcl_Obj **>(objv), 0,
	    cmdPtr);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraForwardToTclCommand --
 *
 *	The method installed by tclcmd and insttclcmd: *obj name ?args?*
 *	runs the Tcl command name with the object's variables as the current
 *	variable frame, so *o lappend l a* appends to the instance variable l.
 *
 *----------------------------------------------------------------------
 */

int
IvraForwardToTclCommand(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraObject *obj = IvraMethodObject(interp, cd, objc, objv, 0, -1, nullptr);
    if (obj == nullptr) {
	return TCL_ERROR;
    }
    IvraObjectFrame frame(interp, obj);
    Tcl_Command target = ResolveForwardTarget(interp, objv[0]);
    return Tcl_NRCallObjProc(interp, ForwardNR, target, objc, objv);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraTclcmdMethod, IvraInsttclcmdMethod --
 *
 *	obj tclcmd name / cl insttclcmd name: import the Tcl command name as
 *	a per-object or instance method. Words after the name are ignored.
 *
 *	Both register the forwarder without client data, so the dispatcher
 *	passes the receiving object and the words from the method name on.
 *	(A per-object forwarder holding the object as client data would be
 *	handed the object's command word first and run the object again,
 *	endlessly.)
 *
 *----------------------------------------------------------------------
 */

int
IvraTclcmdMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraObject *obj = IvraMethodObject(interp, cd, objc, objv, 2, -1,
	    "tclcmd name");
    if (obj == nullptr || IvraRefuseQualifiedName(interp, objv[1]) != TCL_OK
	    || IvraMakeObjNamespace(interp, obj) != TCL_OK) {
	return TCL_ERROR;
    }
    IvraAddPMethod(interp, obj, Tcl_GetString(objv[1]),
	    IvraForwardToTclCommand, nullptr, nullptr);
    Tcl_ResetResult(interp);
    return TCL_OK;
}

int
IvraInsttclcmdMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraClass *cl = IvraMethodClass(interp, cd, objc, objv, 2, -1,
	    "insttclcmd name");
    if (cl == nullptr || IvraRefuseQualifiedName(interp, objv[1]) != TCL_OK
	    || IvraRefuseLostNamespace(interp, cl, objv[1]) != TCL_OK) {
	return TCL_ERROR;
    }
    IvraAddIMethod(interp, cl, Tcl_GetString(objv[1]),
	    IvraForwardToTclCommand, nullptr, nullptr);
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraDescribeMethod --
 *
 *	The three-element description {owner instproc|proc name} of a method
 *	command, derived from the namespace holding it: a class's method
 *	namespace, or the namespace of the object of that name. Leaves the list as the result; an owner that
 *	cannot be found leaves the result empty.
 *
 *----------------------------------------------------------------------
 */

void
IvraDescribeMethod(Tcl_Interp *interp, Tcl_Command cmd)
{
    Command *cmdPtr = reinterpret_cast<Command *>(cmd);
    Tcl_Namespace *nsPtr = reinterpret_cast<Tcl_Namespace *>(cmdPtr->nsPtr);
    IvraObject *owner;
    IvraName kind = IVRA_PROC;

    IvraClass *cl = IvraNamespaceClass(nsPtr);
    if (cl != nullptr) {
	owner = IvraAsObject(cl);
	kind = IVRA_INSTPROC;
    } else {
	owner = IvraGetObject(interp, nsPtr->fullName);
    }
    Tcl_ResetResult(interp);
    if (owner == nullptr) {
	return;
    }
    Tcl_Obj *words[3] = {
	owner->nameObj, IvraGlobalName(interp, kind),
	Tcl_NewStringObj(Tcl_GetCommandName(interp, cmd), -1)
    };
    Tcl_SetObjResult(interp, Tcl_NewListObj(3, words));
}

/*
 *----------------------------------------------------------------------
 *
 * IvraProcsearchMethod --
 *
 *	obj procsearch name: which implementation a call of name on obj
 *	reaches first, ignoring filters: the object's own method, then the
 *	mixin classes' precedence orders, then the class's precedence order.
 *
 *----------------------------------------------------------------------
 */

int
IvraProcsearchMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraObject *obj = IvraMethodObject(interp, cd, objc, objv, 2, -1,
	    "procsearch name");
    if (obj == nullptr) {
	return TCL_ERROR;
    }
    Tcl_ResetResult(interp);

    const char *name = Tcl_GetString(objv[1]);
    Tcl_Command cmd = nullptr;
    if (obj->objNamespace != nullptr) {
	cmd = IvraLookupMethodInNamespace(name, obj->objNamespace);
    }
    if (cmd == nullptr) {
	IvraSearchMixinsForMethod(interp, obj, name, &cmd);
    }
    if (cmd == nullptr) {
	IvraSearchPrecedenceForMethod(IvraComputePrecedence(obj->objClass),
		name, &cmd);
    }
    if (cmd != nullptr) {
	IvraDescribeMethod(interp, cmd);
    }
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraInitProcNSCmd --
 *
 *	::ivra::initProcNS: when run as the first command of a procedure
 *	body, switch the procedure's frame to the namespace of its caller,
 *	the way method bodies run. Only procedure frames are switched (a
 *	namespace eval body keeps its namespace). The frame's activation
 *	moves along with it, so that popping the frame later releases the
 *	namespace it then has and a namespace deleted meanwhile still goes.
 *
 *----------------------------------------------------------------------
 */

int
IvraInitProcNSCmd(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const[])
{
    Interp *iPtr = reinterpret_cast<Interp *>(interp);
    CallFrame *framePtr = iPtr->varFramePtr;

    Tcl_ResetResult(interp);
    if (framePtr == nullptr || !(framePtr->isProcCallFrame & FRAME_IS_PROC)) {
	return TCL_OK;
    }
    Namespace *target = framePtr->callerVarPtr
	    ? framePtr->callerVarPtr->nsPtr : iPtr->globalNsPtr;
    Namespace *old = framePtr->nsPtr;
    if (target == old) {
	return TCL_OK;
    }
    target->activationCount++;
    framePtr->nsPtr = target;
    IvraReleaseActivation(old);
    return TCL_OK;
}
