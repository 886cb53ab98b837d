/*
 * ivraCreate.cpp --
 *
 *	Object creation. Two record primitives build a record with its
 *	command; the methods alloc, create, new, recreate and a class's
 *	unknown layer the message sequence on top (alloc, then parameter
 *	defaults, configure and init, each sent through the dispatcher so
 *	that redefinitions, filters and mixins apply). Also autoname, noinit
 *	and class.
 */

#include "ivraInt.h"

#include <cctype>
#include <cstring>
#include <string>

/*
 *----------------------------------------------------------------------
 *
 * QualifyName --
 *
 *	Relative names are global when the current namespace is the global
 *	one or an object's namespace; else relative to the current namespace.
 *
 *----------------------------------------------------------------------
 */

static std::string
QualifyName(Tcl_Interp *interp, const char *name)
{
    if (name[0] == ':' && name[1] == ':') {
	return name;
    }
    Namespace *ns = reinterpret_cast<Interp *>(interp)->varFramePtr->nsPtr;
    std::string full;
    if (ns->parentPtr != nullptr
	    && IvraNamespaceObject(reinterpret_cast<Tcl_Namespace *>(ns))
		    == nullptr) {
	full = ns->fullName;
    }
    full += "::";
    full += name;
    return full;
}

/*
 *----------------------------------------------------------------------
 *
 * ParentNamespace --
 *
 *	The namespace part of a qualified name (full begins with "::") must
 *	exist, as a namespace or as an object (which then gets its namespace,
 *	to hold the child). NULL when it does not.
 *
 *----------------------------------------------------------------------
 */

static Tcl_Namespace *
ParentNamespace(Tcl_Interp *interp, const std::string &full)
{
    assert(full.compare(0, 2, "::") == 0);
    size_t pos = full.rfind("::");
    if (pos == 0) {
	return Tcl_GetGlobalNamespace(interp);
    }
    std::string parent = full.substr(0, pos);
    Tcl_Namespace *ns = Tcl_FindNamespace(interp, parent.c_str(), nullptr,
	    TCL_GLOBAL_ONLY);
    if (ns != nullptr) {
	return ns;
    }
    IvraObject *obj = IvraGetObject(interp, parent.c_str());
    if (obj == nullptr || IvraMakeObjNamespace(interp, obj) != TCL_OK) {
	return nullptr;
    }
    return obj->objNamespace;
}

/*
 *----------------------------------------------------------------------
 *
 * ExistingNamespace --
 *
 *	The namespace of the record's full name, if there is one. A name
 *	without runs of three colons splits at its last "::" exactly as Tcl
 *	splits it, so the child is looked up in the parent directly.
 *
 *----------------------------------------------------------------------
 */

static Tcl_Namespace *
ExistingNamespace(Tcl_Interp *interp, const std::string &full,
	Tcl_Namespace *parent, int canonical)
{
    if (!canonical) {
	return Tcl_FindNamespace(interp, full.c_str(), nullptr,
		TCL_GLOBAL_ONLY);
    }
    Tcl_HashEntry *h = Tcl_FindHashEntry(
	    &reinterpret_cast<Namespace *>(parent)->childTable,
	    full.c_str() + full.rfind("::") + 2);
    return h ? static_cast<Tcl_Namespace *>(Tcl_GetHashValue(h)) : nullptr;
}

/*
 *----------------------------------------------------------------------
 *
 * ClearStaleMarks --
 *
 *	A record at this address may reuse the memory of an object destroyed
 *	inside one of its methods; its pending marks do not apply any more.
 *
 *----------------------------------------------------------------------
 */

static void
ClearStaleMarks(Tcl_Interp *interp, IvraObject *obj)
{
    IvraAnyCallStackEntry(IvraState(interp), [obj](IvraCallStackEntry *e) {
	if (e->self == obj && e->deferredCmd != nullptr) {
	    IvraReleaseCommand(reinterpret_cast<Command *>(e->deferredCmd));
	    e->deferredCmd = nullptr;
	}
	return false;
    });
    obj->flags &= ~OBJ_DESTROY_SENT;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraInitObjectPart --
 *
 *	The object part of a fresh (or freshly cleaned) record. The filter
 *	and mixin stacks are left alone: they belong to the dispatches still
 *	running on a cleaned object, which pop their own nodes.
 *
 *----------------------------------------------------------------------
 */

void
IvraInitObjectPart(Tcl_Interp *interp, IvraObject *obj, IvraClass *cl)
{
    obj->liveInterp = interp;
    IvraRegisterInstance(obj, cl);
    obj->extras = nullptr;
    obj->privateVarTable = nullptr;
    obj->filterList = nullptr;
    obj->mixinList = nullptr;
    obj->flags &= OBJ_IS_CLASS;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraInitClassPart --
 *
 *	The class part of a fresh (or freshly cleaned) class record.
 *
 *----------------------------------------------------------------------
 */

void
IvraInitClassPart(Tcl_Interp *interp, IvraClass *cl)
{
    cl->object.flags |= OBJ_IS_CLASS;
    cl->superClasses = nullptr;
    cl->subClasses = nullptr;
    IvraLinkSuperclass(cl, IvraState(interp)->rootClass);
    cl->visitMark = 0;
    cl->precedence = nullptr;
    cl->parameterList = nullptr;
    Tcl_InitHashTable(&cl->instanceTable, TCL_ONE_WORD_KEYS);
    cl->extras = nullptr;
}

/*
 *----------------------------------------------------------------------
 *
 * NewRecord --
 *
 *	Shared part of both primitives: qualify, check the parent, create the
 *	command, adopt a plain namespace of the same name. NULL with a message
 *	when the record cannot be made; nothing is left behind then.
 *
 *----------------------------------------------------------------------
 */

static IvraObject *
NewRecord(Tcl_Interp *interp, const char *name, IvraClass *cl, size_t size,
	Tcl_CmdDeleteProc *deleteProc, const char *kind)
{
    std::string full = QualifyName(interp, name);
    Tcl_Namespace *parent = nullptr;
    if (full.size() <= 2 || full.back() == ':'
	    || (parent = ParentNamespace(interp, full)) == nullptr) {
	IvraVarErrMsg(interp, kind, " alloc failed for '", name,
		"' (possibly parent namespace does not exist)",
		static_cast<char *>(nullptr));
	return nullptr;
    }
    /* Then the name is the command's full name as Tcl spells it. */
    int canonical = full.find(":::") == std::string::npos;
    Tcl_Namespace *ns = ExistingNamespace(interp, full, parent, canonical);
    if (ns != nullptr && !IvraNamespaceConvertible(interp, ns)) {
	return nullptr;
    }

    IvraObject *obj = static_cast<IvraObject *>(IvraAlloc(size));
    obj->cmdToken = Tcl_NRCreateCommand(interp, full.c_str(),
	    DispatchObjectCommand, IvraDispatchObjectNR, obj, deleteProc);
    if (obj->cmdToken == nullptr) {
	IvraFree(obj);
	IvraVarErrMsg(interp, kind, " alloc failed for '", name, "'",
		static_cast<char *>(nullptr));
	return nullptr;
    }
    IvraRetainObject(obj);		/* the command's reference */
    IvraWatchObjectRename(obj);
    ClearStaleMarks(interp, obj);
    if (ns != nullptr) {
	obj->objNamespace = IvraFreshNamespace(interp, obj, full.c_str(), 0);
    }
    IvraInitObjectPart(interp, obj, cl);

    if (canonical) {
	obj->nameObj = IvraNewNameObj(obj, full.c_str());
    } else {
	Tcl_Obj *fullName = Tcl_NewObj();
	Tcl_GetCommandFullName(interp, obj->cmdToken, fullName);
	obj->nameObj = IvraNewNameObj(obj, Tcl_GetString(fullName));
	Tcl_DecrRefCount(fullName);
    }
    Tcl_IncrRefCount(obj->nameObj);
    return obj;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraNewObjectRecord, IvraNewClassRecord --
 *
 *	A new record with its object command, an instance of cl (of
 *	metaclass); a class also gets its class namespace. NULL with a
 *	message on failure.
 *
 *----------------------------------------------------------------------
 */

IvraObject *
IvraNewObjectRecord(Tcl_Interp *interp, const char *name, IvraClass *cl)
{
    return NewRecord(interp, name, cl, sizeof(IvraObject),
	    IvraDestroyObjectRecord, "Object");
}

IvraClass *
IvraNewClassRecord(Tcl_Interp *interp, const char *name, IvraClass *metaclass)
{
    IvraClass *cl = reinterpret_cast<IvraClass *>(NewRecord(interp, name,
	    metaclass, sizeof(IvraClass), IvraDestroyClassRecord, "Class"));
    if (cl == nullptr) {
	return nullptr;
    }
    std::string nsName = "::ivra::classes";
    nsName += IvraObjName(&cl->object);
    IvraInitClassPart(interp, cl);
    cl->classNamespace = IvraFreshNamespace(interp, &cl->object,
	    nsName.c_str(), 1);
    if (cl->classNamespace == nullptr) {
	cl->object.flags |= OBJ_DESTROY_SENT;
	Tcl_DeleteCommandFromToken(interp, cl->object.cmdToken);
	IvraErrMsg(interp,
		"Can only convert a plain Tcl namespace into an Ivra namespace",
		TCL_STATIC);
	return nullptr;
    }
    return cl;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraChangeClass --
 *
 *	Moves the object to another class; its orders follow at once. An
 *	object or a class whose record phase is under way (a destroy method
 *	of a child running, say) is refused: the record would be registered
 *	again after its release has taken it out of its class.
 *
 *----------------------------------------------------------------------
 */

int
IvraChangeClass(Tcl_Interp *interp, IvraObject *obj, IvraClass *cl)
{
    if (obj->objClass == cl) {
	return TCL_OK;
    }
    for (IvraObject *going : {obj, IvraAsObject(cl)}) {
	if (going->liveInterp == nullptr) {
	    std::string action = "change the class of ";
	    action += IvraObjName(obj);
	    return IvraDestroyedError(interp, action.c_str(), going->nameObj,
		    "is being destroyed");
	}
    }
    IvraUnregisterInstance(obj, obj->objClass);
    IvraRegisterInstance(obj, cl);
    IvraBuildMixinOrder(interp, obj);
    IvraBuildFilterOrder(interp, obj);
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * RecycleObject --
 *
 *	Prepares an existing object for re-creation as an instance of cl.
 *	An object whose command is being deleted (its delete traces run
 *	before the record phase; the core lets go of the token first) is
 *	going as much as one in its record phase: recycled, it would be
 *	gone once the deletion is done.
 *
 *----------------------------------------------------------------------
 */

static int
RecycleObject(Tcl_Interp *interp, IvraObject *obj, IvraClass *cl)
{
    if (obj->liveInterp == nullptr || obj->cmdToken == nullptr
	    || (reinterpret_cast<Command *>(obj->cmdToken)->flags
		    & CMD_IS_DELETED)) {
	return IvraDestroyedError(interp, "recreate", obj->nameObj,
		"is being destroyed");
    }
    IvraRuntimeState *rs = IvraState(interp);
    if (IvraAnyCallStackEntry(rs, [obj](IvraCallStackEntry *e) {
	return e->self == obj && e->deferredCmd != nullptr;
    })) {
	ClearStaleMarks(interp, obj);
    }
    /* The root classes refuse the cleanup; they keep their class too. */
    if (obj != IvraAsObject(rs->rootClass)
	    && obj != IvraAsObject(rs->rootMetaclass)
	    && IvraChangeClass(interp, obj, cl) != TCL_OK) {
	return TCL_ERROR;
    }
    return IvraSendMethod(obj, interp, IvraGlobalName(interp, IVRA_CLEANUP),
	    2, nullptr, 0);
}

/*
 *----------------------------------------------------------------------
 *
 * IsLegalObjectName --
 *
 *	Whether the name can be an object's command name: not empty, not
 *	ending in a colon, no lone leading colon, no run of three colons.
 *
 *----------------------------------------------------------------------
 */

static int
IsLegalObjectName(const char *name, size_t len)
{
    if (len == 0 || name[len - 1] == ':' || (name[0] == ':' && name[1] != ':')
	    || std::strstr(name, ":::") != nullptr) {
	return 0;
    }
    return 1;
}

/*
 *----------------------------------------------------------------------
 *
 * InitializeObject --
 *
 *	Defaults, configure with the creation arguments (objv[2] on), init.
 *
 *----------------------------------------------------------------------
 */

static int
InitializeObject(Tcl_Interp *interp, IvraObject *obj, int objc,
	Tcl_Obj *const objv[])
{
    IvraRecordRef keep(obj);
    int result = IvraSendToParameterClass(obj, interp,
	    IvraGlobalName(interp, IVRA_SEARCH_DEFAULTS), obj->nameObj, 3,
	    nullptr, 0);
    if (result != TCL_OK) {
	return result;
    }
    obj->flags &= ~OBJ_INITIALIZED;
    result = IvraSendMethod(obj, interp,
	    IvraGlobalName(interp, IVRA_CONFIGURE), objc, objv + 2, 0);
    if (result != TCL_OK) {
	return result;
    }
    if (obj->flags & OBJ_INITIALIZED) {
	return TCL_OK;
    }
    int n;
    int count = objc;
    if (Tcl_GetIntFromObj(nullptr, Tcl_GetObjResult(interp), &n) == TCL_OK
	    && n + 2 < objc) {
	count = n + 2;
    }
    result = IvraSendMethod(obj, interp, IvraGlobalName(interp, IVRA_INIT),
	    count, objv + 2, 0);
    obj->flags |= OBJ_INITIALIZED;
    return result;
}

/*
 *----------------------------------------------------------------------
 *
 * CreatingClass --
 *
 *	The prologue of alloc, create and recreate: a class whose record
 *	phase is under way (its destroy method or the release of its methods
 *	and instances is running) takes no new instances.
 *
 *----------------------------------------------------------------------
 */

static IvraClass *
CreatingClass(Tcl_Interp *interp, ClientData cd, int objc,
	Tcl_Obj *const objv[], const char *usage)
{
    IvraClass *cl = IvraMethodClass(interp, cd, objc, objv, 2, -1, usage);
    if (cl != nullptr && cl->object.liveInterp == nullptr) {
	std::string action = TclGetString(objv[0]);
	action += " ";
	action += TclGetString(objv[1]);
	IvraDestroyedError(interp, action.c_str(), cl->object.nameObj,
		"is being destroyed");
	return nullptr;
    }
    return cl;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraAllocMethod --
 *
 *	alloc <obj/cl> ?args?
 *
 *----------------------------------------------------------------------
 */

int
IvraAllocMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraClass *cl = CreatingClass(interp, cd, objc, objv, "alloc <obj/cl> ?args?");
    if (cl == nullptr) {
	return TCL_ERROR;
    }
    IvraObject *obj;
    if (IvraGetObjectFromValue(interp, objv[1], &obj) == TCL_OK) {
	int result = RecycleObject(interp, obj, cl);
	if (result == TCL_OK) {
	    Tcl_ResetResult(interp);
	}
	return result;
    }
    const char *name = TclGetString(objv[1]);
    if (IvraIsMetaclass(interp, cl)) {
	obj = IvraAsObject(IvraNewClassRecord(interp, name, cl));
    } else {
	obj = IvraNewObjectRecord(interp, name, cl);
    }
    if (obj == nullptr) {
	return TCL_ERROR;
    }
    /*
     * A fully qualified name denotes the new record wherever it is looked
     * up: let the name value say so, which spares create the lookup.
     */
    if (name[0] == ':' && name[1] == ':') {
	IvraCacheObjectInValue(objv[1], obj);
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraCreateMethod --
 *
 *	create <obj> ?args?
 *
 *----------------------------------------------------------------------
 */

int
IvraCreateMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraClass *cl = CreatingClass(interp, cd, objc, objv, "create <obj> ?args?");
    if (cl == nullptr) {
	return TCL_ERROR;
    }
    IvraObject *obj;
    if (IvraGetObjectFromValue(interp, objv[1], &obj) == TCL_OK) {
	IvraRecordRef keep(obj);
	int result = IvraSendMethod(&cl->object, interp,
		IvraGlobalName(interp, IVRA_RECREATE), objc + 1, objv + 1, 0);
	if (result == TCL_OK) {
	    Tcl_SetObjResult(interp, obj->nameObj);
	}
	return result;
    }
    int len;
    const char *name = Tcl_GetStringFromObj(objv[1], &len);
    if (!IsLegalObjectName(name, static_cast<size_t>(len))) {
	return IvraVarErrMsg(interp, "Cannot create object -- illegal name '",
		name, "'", static_cast<char *>(nullptr));
    }
    int result = IvraSendMethod(&cl->object, interp,
	    IvraGlobalName(interp, IVRA_ALLOC), objc + 1, objv + 1, 0);
    if (result != TCL_OK) {
	return result;
    }
    if (IvraGetObjectFromValue(interp, objv[1], &obj) != TCL_OK) {
	return IvraErrMsg(interp, "couldn't find result of alloc", TCL_STATIC);
    }
    if (obj->objClass != cl) {
	IvraUnregisterInstance(obj, obj->objClass);
	IvraRegisterInstance(obj, cl);
    }

    IvraObjRef keepName(obj->nameObj);
    result = InitializeObject(interp, obj, objc, objv);
    if (result == TCL_OK) {
	Tcl_SetObjResult(interp, keepName.get());
    }
    return result;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraRecreateMethod --
 *
 *	recreate <obj> ?args?
 *
 *----------------------------------------------------------------------
 */

int
IvraRecreateMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraClass *cl = CreatingClass(interp, cd, objc, objv, "recreate <obj> ?args?");
    if (cl == nullptr) {
	return TCL_ERROR;
    }
    IvraObject *obj;
    if (IvraGetObjectFromValue(interp, objv[1], &obj) != TCL_OK) {
	return IvraVarErrMsg(interp, "can't recreate not existing obj ",
		TclGetString(objv[1]), static_cast<char *>(nullptr));
    }
    IvraObjRef keepName(objv[1]);
    IvraRecordRef keep(obj);
    int result = RecycleObject(interp, obj, cl);
    if (result == TCL_OK) {
	result = InitializeObject(interp, obj, objc, objv);
    }
    if (result == TCL_OK) {
	Tcl_SetObjResult(interp, objv[1]);
    }
    return result;
}

/*
 *----------------------------------------------------------------------
 *
 * NextAutoname --
 *
 *	A fresh name from the object's counter for the base: a new value with
 *	one reference for the caller, or NULL when a format directive fails.
 *
 *----------------------------------------------------------------------
 */

static Tcl_Obj *
NextAutoname(Tcl_Interp *interp, Tcl_Obj *base, IvraObject *obj,
	int instanceOpt, int resetOpt)
{
    IvraObjectFrame frame(interp, obj);
    int flags = TCL_LEAVE_ERR_MSG
	    | (obj->objNamespace ? TCL_NAMESPACE_ONLY : 0);
    Tcl_Obj *arrayName = IvraGlobalName(interp, IVRA_AUTONAMES);
    Tcl_Obj *counter = nullptr;

    Tcl_Obj *old = Tcl_ObjGetVar2(interp, arrayName, base,
	    flags & ~TCL_LEAVE_ERR_MSG);
    Tcl_WideInt value;
    if (old != nullptr
	    && Tcl_GetWideIntFromObj(nullptr, old, &value) == TCL_OK) {
	counter = Tcl_ObjSetVar2(interp, arrayName, base,
		Tcl_NewWideIntObj(value + 1), flags);
    }
    if (resetOpt) {
	if (counter != nullptr) {
	    Tcl_UnsetVar2(interp, Tcl_GetString(arrayName),
		    Tcl_GetString(base), flags);
	}
	Tcl_Obj *empty = IvraGlobalName(interp, IVRA_EMPTY);
	Tcl_IncrRefCount(empty);
	return empty;
    }
    if (counter == nullptr) {
	counter = Tcl_ObjSetVar2(interp, arrayName, base,
		IvraGlobalName(interp, IVRA_ZERO), flags);
	if (counter == nullptr) {
	    return nullptr;
	}
    }
    IvraObjRef keepCounter(counter);

    Tcl_Obj *name;
    const char *b = Tcl_GetString(base);
    if (instanceOpt && std::isupper(static_cast<unsigned char>(b[0]))) {
	char first = static_cast<char>(
		std::tolower(static_cast<unsigned char>(b[0])));
	name = Tcl_NewStringObj(&first, 1);
	Tcl_AppendToObj(name, b + 1, -1);
    } else {
	name = Tcl_DuplicateObj(base);
    }
    Tcl_IncrRefCount(name);

    int directive = 0;
    for (const char *p = Tcl_GetString(name); *p; p++) {
	if (*p == '%') {
	    if (p[1] == '%') {
		p++;
	    } else {
		directive = 1;
		break;
	    }
	}
    }
    if (!directive) {
	Tcl_AppendObjToObj(name, counter);
	return name;
    }
    Tcl_Obj *saved = Tcl_GetObjResult(interp);
    Tcl_IncrRefCount(saved);
    Tcl_Obj *words[3] = {IvraGlobalName(interp, IVRA_FORMAT), name, counter};
    int result = Tcl_EvalObjv(interp, 3, words, 0);
    Tcl_DecrRefCount(name);
    if (result != TCL_OK) {
	Tcl_DecrRefCount(saved);
	return nullptr;
    }
    name = Tcl_DuplicateObj(Tcl_GetObjResult(interp));
    Tcl_IncrRefCount(name);
    Tcl_SetObjResult(interp, saved);
    Tcl_DecrRefCount(saved);
    return name;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraNewMethod --
 *
 *	new [-childof obj] ?args?
 *
 *----------------------------------------------------------------------
 */

int
IvraNewMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraClass *cl = IvraMethodClass(interp, cd, objc, objv, 0, -1, nullptr);
    if (cl == nullptr) {
	return TCL_ERROR;
    }
    IvraObject *parent = nullptr;
    int i = 1;
    while (i < objc) {
	const char *w = TclGetString(objv[i]);
	if (std::strcmp(w, "-childof") == 0 && i + 1 < objc) {
	    if (IvraGetObjectFromValue(interp, objv[i + 1], &parent)
		    != TCL_OK) {
		return IvraErrMsg(interp,
			"not a valid object specified as child\n", TCL_STATIC);
	    }
	    i += 2;
	} else if (std::strcmp(w, "-refcount") == 0) {
	    i++;
	} else {
	    break;
	}
    }
    Tcl_Obj *fullName = parent ? Tcl_DuplicateObj(parent->nameObj)
	    : Tcl_NewStringObj("::ivra", -1);
    Tcl_IncrRefCount(fullName);
    Tcl_AppendToObj(fullName, "::", 2);
    Tcl_Obj *generated = NextAutoname(interp,
	    IvraGlobalName(interp, IVRA_NEW_PREFIX),
	    &IvraState(interp)->rootMetaclass->object, 0, 0);
    if (generated == nullptr) {
	Tcl_DecrRefCount(fullName);
	return TCL_ERROR;
    }
    Tcl_AppendObjToObj(fullName, generated);
    Tcl_DecrRefCount(generated);

    int n = 2 + (objc - i);
    Tcl_Obj **words = static_cast<Tcl_Obj **>(
	    ckalloc(sizeof(Tcl_Obj *) * n));
    words[0] = IvraGlobalName(interp, IVRA_CREATE);
    words[1] = fullName;
    std::memcpy(words + 2, objv + i, sizeof(Tcl_Obj *) * (objc - i));
    int result = IvraCreateMethod(cl, interp, n, words);
    ckfree(words);
    Tcl_DecrRefCount(fullName);
    return result;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraClassUnknownMethod --
 *
 *	unknown message ?args .. args? -- a class creates an object.
 *
 *----------------------------------------------------------------------
 */

int
IvraClassUnknownMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraClass *cl = IvraMethodClass(interp, cd, objc, objv, 0, -1, nullptr);
    if (cl == nullptr) {
	return TCL_ERROR;
    }
    if (objc < 2) {
	return IvraObjErrArgCnt(interp, objv[0], "message ?args .. args?");
    }
    return IvraSendMethod(&cl->object, interp,
	    IvraGlobalName(interp, IVRA_CREATE), objc + 1, objv + 1, 0);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraAutonameMethod --
 *
 *	autoname [-instance | -reset] name
 *
 *----------------------------------------------------------------------
 */

int
IvraAutonameMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraObject *obj = IvraMethodObject(interp, cd, objc, objv, 0, -1, nullptr);
    if (obj == nullptr) {
	return TCL_ERROR;
    }
    int instanceOpt = 0, resetOpt = 0;
    if (objc == 3) {
	const char *opt = TclGetString(objv[1]);
	instanceOpt = std::strcmp(opt, "-instance") == 0;
	resetOpt = std::strcmp(opt, "-reset") == 0;
    }
    if ((objc != 2 && objc != 3) || (objc == 3 && !instanceOpt && !resetOpt)) {
	return IvraObjErrArgCnt(interp, obj->nameObj,
		"autoname [-instance | -reset] name");
    }
    Tcl_Obj *name = NextAutoname(interp, objv[objc - 1], obj, instanceOpt,
	    resetOpt);
    if (name == nullptr) {
	return IvraVarErrMsg(interp, "Autoname failed. Probably format string "
		"(with %) was not well-formed", static_cast<char *>(nullptr));
    }
    Tcl_SetObjResult(interp, name);
    Tcl_DecrRefCount(name);
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraNoinitMethod --
 *
 *	noinit
 *
 *----------------------------------------------------------------------
 */

int
IvraNoinitMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraObject *obj = IvraMethodObject(interp, cd, objc, objv, 1, 1,
	    "noninit");
    if (obj == nullptr) {
	return TCL_ERROR;
    }
    obj->flags |= OBJ_INITIALIZED;
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraClassMethod --
 *
 *	class <class>
 *
 *----------------------------------------------------------------------
 */

int
IvraClassMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraObject *obj = IvraMethodObject(interp, cd, objc, objv, 2, 2,
	    "class <class>");
    if (obj == nullptr) {
	return TCL_ERROR;
    }
    IvraClass *cl;
    if (IvraGetClassFromValue(interp, objv[1], &cl) != TCL_OK) {
	return IvraErrBadVal(interp, "a class", TclGetString(objv[1]));
    }
    return IvraChangeClass(interp, obj, cl);
}
