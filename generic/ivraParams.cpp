/*
 * ivraParams.cpp --
 *
 *	Parameters: declarations stored on the class and turned into accessors
 *	by the parameter class; the compiled accessor; searchDefaults, which
 *	gives a new object the defaults of its mixins and classes; configure,
 *	which turns "-option value..." creation arguments into method calls.
 */

#include "ivraInt.h"

#include <cctype>
#include <cstring>

/*
 *----------------------------------------------------------------------
 *
 * IvraSendToParameterClass --
 *
 *	Sends {method firstArg objv...} to the parameter class of the object's
 *	class (objc counts receiver, method and firstArg).
 *
 *----------------------------------------------------------------------
 */

int
IvraSendToParameterClass(IvraObject *obj, Tcl_Interp *interp, Tcl_Obj *method,
	Tcl_Obj *firstArg, int objc, Tcl_Obj *const objv[], int flags)
{
    IvraClass *owner = obj->objClass;
    Tcl_Obj *name = (owner && owner->extras && owner->extras->parameterClass)
	    ? owner->extras->parameterClass
	    : IvraGlobalName(interp, IVRA_PARAM_CL);
    IvraClass *paramClass;
    if (IvraGetClassFromValue(interp, name, &paramClass) != TCL_OK) {
	return IvraVarErrMsg(interp, "create: can't find parameter class",
		static_cast<char *>(nullptr));
    }
    return IvraSendMethodWithArg(&paramClass->object, interp, method,
	    firstArg, objc, objv, flags);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraParameterMethod --
 *
 *	parameter ?params?
 *
 *----------------------------------------------------------------------
 */

int
IvraParameterMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraClass *cl = IvraMethodClass(interp, cd, objc, objv, 2, 2,
	    "parameter ?params?");
    if (cl == nullptr) {
	return TCL_ERROR;
    }
    if (cl->parameterList != nullptr) {
	Tcl_DecrRefCount(cl->parameterList);
	cl->parameterList = nullptr;
    }
    int len;
    Tcl_GetStringFromObj(objv[1], &len);
    if (len == 0) {
	return TCL_OK;
    }
    cl->parameterList = objv[1];
    Tcl_IncrRefCount(cl->parameterList);

    IvraObjRef keep(objv[1]);
    int n;
    Tcl_Obj **params;
    if (Tcl_ListObjGetElements(interp, objv[1], &n, &params) != TCL_OK) {
	return TCL_ERROR;
    }
    for (int i = 0; i < n; i++) {
	IvraObjRef keepParam(params[i]);
	int m;
	Tcl_Obj **words;
	if (Tcl_ListObjGetElements(interp, params[i], &m, &words) != TCL_OK) {
	    return TCL_ERROR;
	}
	if (m == 0) {
	    continue;
	}
	int result = IvraSendToParameterClass(&cl->object, interp,
		IvraGlobalName(interp, IVRA_MKGETTERSETTER), cl->object.nameObj,
		m + 3, words, 0);
	if (result != TCL_OK) {
	    return result;
	}
    }
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraParameterclassMethod --
 *
 *	parameterclass cl
 *
 *----------------------------------------------------------------------
 */

int
IvraParameterclassMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraClass *cl = IvraMethodClass(interp, cd, objc, objv, 2, 2,
	    "parameterclass cl");
    if (cl == nullptr) {
	return TCL_ERROR;
    }
    if (cl->extras != nullptr && cl->extras->parameterClass != nullptr) {
	Tcl_DecrRefCount(cl->extras->parameterClass);
	cl->extras->parameterClass = nullptr;
    }
    int len;
    Tcl_GetStringFromObj(objv[1], &len);
    if (len > 0) {
	IvraRequireClassOpt(cl);
	cl->extras->parameterClass = objv[1];
	Tcl_IncrRefCount(objv[1]);
    }
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * ParameterAccessor --
 *
 *	<name> ?value?: reads or writes the instance variable named like the
 *	method.
 *
 *----------------------------------------------------------------------
 */

static int
ParameterAccessor(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraObject *obj = IvraMethodObject(interp, cd, objc, objv, 0, -1, nullptr);
    if (obj == nullptr) {
	return TCL_ERROR;
    }
    Tcl_Obj *value;
    int flags = TCL_LEAVE_ERR_MSG | TCL_PARSE_PART1;
    if (objc == 1) {
	value = IvraOGetInstVar2(obj, interp, objv[0], nullptr, flags);
    } else if (objc == 2) {
	value = IvraOSetInstVar2(obj, interp, objv[0], nullptr, objv[1], flags);
    } else {
	return IvraObjErrArgCnt(interp, obj->nameObj, "<parameter> ?value?");
    }
    if (value == nullptr) {
	return IvraVarErrMsg(interp, "Can't find result of parameter ",
		TclGetString(objv[0]), static_cast<char *>(nullptr));
    }
    Tcl_SetObjResult(interp, value);
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * instparametercmd name, parametercmd name --
 *
 *	Define an accessor method for the instances (for the object): it
 *	reads or writes the instance variable of that name.
 *
 *----------------------------------------------------------------------
 */

int
IvraInstparametercmdMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraClass *cl = IvraMethodClass(interp, cd, objc, objv, 2, -1,
	    "instparametercmd name");
    if (cl == nullptr || IvraRefuseQualifiedName(interp, objv[1]) != TCL_OK
	    || IvraRefuseLostNamespace(interp, cl, objv[1]) != TCL_OK) {
	return TCL_ERROR;
    }
    IvraAddIMethod(interp, cl, TclGetString(objv[1]), ParameterAccessor,
	    nullptr, nullptr);
    return TCL_OK;
}

int
IvraParametercmdMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraObject *obj = IvraMethodObject(interp, cd, objc, objv, 2, -1,
	    "parametercmd name");
    if (obj == nullptr || IvraRefuseQualifiedName(interp, objv[1]) != TCL_OK) {
	return TCL_ERROR;
    }
    if (IvraMakeObjNamespace(interp, obj) != TCL_OK) {
	return TCL_ERROR;
    }
    IvraAddPMethod(interp, obj, TclGetString(objv[1]), ParameterAccessor,
	    nullptr, nullptr);
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * NeedsSubstitution --
 *
 *	A "$" anywhere, or a "[" with a "]" somewhere after it.
 *
 *----------------------------------------------------------------------
 */

static int
NeedsSubstitution(const char *s)
{
    if (std::strchr(s, '$') != nullptr) {
	return 1;
    }
    const char *open = std::strchr(s, '[');
    return open != nullptr && std::strchr(open, ']') != nullptr;
}

/*
 *----------------------------------------------------------------------
 *
 * MayHaveVariables --
 *
 *	Whether a lookup in the object's variable context can find anything:
 *	not when its table is missing or empty and no resolver takes part.
 *
 *----------------------------------------------------------------------
 */

static int
MayHaveVariables(Tcl_Interp *interp, IvraObject *obj)
{
    if (IvraForeignResolvers(interp)) {
	return 1;
    }
    Namespace *nsPtr = reinterpret_cast<Namespace *>(obj->objNamespace
	    ? obj->objNamespace : IvraState(interp)->fakeNamespace);
    if (nsPtr->varResProc != nullptr) {
	return 1;
    }
    TclVarHashTable *table = obj->objNamespace ? &nsPtr->varTable
	    : obj->privateVarTable;
    return table != nullptr && table->table.numEntries > 0;
}

/*
 *----------------------------------------------------------------------
 *
 * ApplyClassDefaults --
 *
 *	Applies the defaults recorded in sourceClass's __defaults array to the
 *	object, for every parameter the object has no variable of yet. The
 *	elements are collected first: the setters may change the array.
 *
 *----------------------------------------------------------------------
 */

static int
ApplyClassDefaults(Tcl_Interp *interp, IvraObject *obj, IvraClass *source)
{
    if (!MayHaveVariables(interp, &source->object)) {
	return TCL_OK;
    }
    Tcl_Obj *pairs = Tcl_NewObj();
    IvraObjRef keepPairs(pairs);
    {
	IvraObjectFrame frame(interp, &source->object);
	Var *arrayPtr;
	Var *varPtr = TclLookupVar(interp, "__defaults", nullptr,
		source->object.objNamespace ? TCL_NAMESPACE_ONLY : 0, "read",
		0, 0, &arrayPtr);
	if (varPtr == nullptr || !TclIsVarArray(varPtr)
		|| varPtr->value.tablePtr == nullptr) {
	    return TCL_OK;
	}
	Tcl_HashSearch search;
	for (Tcl_HashEntry *h = Tcl_FirstHashEntry(
		&varPtr->value.tablePtr->table, &search); h != nullptr;
		h = Tcl_NextHashEntry(&search)) {
	    Var *elem = reinterpret_cast<Var *>(reinterpret_cast<char *>(h)
		    - offsetof(VarInHash, entry));
	    if (TclIsVarArray(elem) || TclIsVarLink(elem)
		    || TclIsVarUndefined(elem)) {
		continue;
	    }
	    /* Variable tables are keyed by Tcl values. */
	    Tcl_ListObjAppendElement(nullptr, pairs, h->key.objPtr);
	    Tcl_ListObjAppendElement(nullptr, pairs, elem->value.objPtr);
	}
    }
    int n;
    Tcl_Obj **words;
    Tcl_ListObjGetElements(nullptr, pairs, &n, &words);
    for (int i = 0; i + 1 < n; i += 2) {
	if (obj->liveInterp == nullptr) {
	    break;
	}
	if (IvraOGetInstVar2(obj, interp, words[i], nullptr, TCL_PARSE_PART1)
		!= nullptr) {
	    continue;
	}
	Tcl_Obj *value = words[i + 1];
	IvraObjRef keepValue(value);
	if (NeedsSubstitution(TclGetString(value))) {
	    IvraCallStackEntry *entry = IvraPushCallStackEntry(interp, obj,
		    obj->objClass, nullptr, nullptr, 0, nullptr, 0, 0);
	    if (entry == nullptr) {
		return TCL_ERROR;
	    }
	    Tcl_ResetResult(interp);
	    Tcl_Obj *argv[2] = {IvraGlobalName(interp, IVRA_SUBST), value};
	    int result = IvraCallCapturedCommand(interp, IVRA_SUBST, 2, argv);
	    IvraPopCallStackEntry(interp, entry);
	    if (result != TCL_OK) {
		return result;
	    }
	    value = Tcl_GetObjResult(interp);
	}
	IvraObjRef keepSubst(value);
	int result = IvraSendMethodWithArg(obj, interp, words[i], value, 3,
		nullptr, 0);
	if (result != TCL_OK) {
	    return result;
	}
    }
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * ApplyParameterDefaults --
 *
 *	Defaults of the mixins first, then of the classes most specific
 *	first; a default applies only while the variable is missing, so the
 *	more specific one wins.
 *
 *----------------------------------------------------------------------
 */

static int
ApplyParameterDefaults(Tcl_Interp *interp, IvraObject *obj, IvraClass *cl)
{
    IvraUpdateMixinOrder(interp, obj);
    IvraRecordRef keep(obj);
    IvraObjectScope scope(interp, obj);
    int result = TCL_OK;
    if (obj->flags & OBJ_HAS_MIXINS) {
	IvraClasses *mixins = IvraMixinClasses(interp, obj);
	for (IvraClasses *m = mixins; m != nullptr && result == TCL_OK;
		m = m->next) {
	    result = ApplyClassDefaults(interp, obj, m->cls);
	}
	IvraRemoveClasses(mixins);
    }
    for (IvraClasses *c = cl ? IvraComputePrecedence(cl) : nullptr;
	    c != nullptr && result == TCL_OK; c = c->next) {
	result = ApplyClassDefaults(interp, obj, c->cls);
    }
    return result;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraSearchDefaultsMethod --
 *
 *	searchDefaults obj -- per-object method of the parameter class.
 *
 *----------------------------------------------------------------------
 */

int
IvraSearchDefaultsMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraClass *cl = IvraMethodClass(interp, cd, objc, objv, 2, 2,
	    "searchDefaults obj");
    if (cl == nullptr) {
	return TCL_ERROR;
    }
    IvraObject *obj;
    if (IvraGetObjectFromValue(interp, objv[1], &obj) != TCL_OK) {
	return IvraVarErrMsg(interp, "Can't find default object ",
		TclGetString(objv[1]), static_cast<char *>(nullptr));
    }
    return ApplyParameterDefaults(interp, obj, obj->objClass);
}

/*
 *----------------------------------------------------------------------
 *
 * IsConfigureOption --
 *
 *	2: a list value whose first element starts with "-" (a whole option
 *	group); 1: a word "-x..." with a letter after the dash; 0: otherwise.
 *
 *----------------------------------------------------------------------
 */

static int
IsConfigureOption(Tcl_Obj *word, int *countPtr, Tcl_Obj ***elemsPtr)
{
    static const Tcl_ObjType *listType = Tcl_GetObjType("list");
    if (word->typePtr == listType) {
	int n;
	Tcl_Obj **elems;
	Tcl_ListObjGetElements(nullptr, word, &n, &elems);
	if (n > 0 && TclGetString(elems[0])[0] == '-') {
	    *countPtr = n;
	    *elemsPtr = elems;
	    return 2;
	}
    }
    const char *s = TclGetString(word);
    if (s[0] == '-' && std::isalpha(static_cast<unsigned char>(s[1]))) {
	*countPtr = 1;
	return 1;
    }
    return 0;
}

/*
 *----------------------------------------------------------------------
 *
 * SendOption --
 *
 *	Sends the option (name without "-") with its arguments to the object.
 *
 *----------------------------------------------------------------------
 */

static int
SendOption(Tcl_Interp *interp, IvraObject *obj, const char *name, int argc,
	Tcl_Obj *const argv[])
{
    Tcl_Obj *method = Tcl_NewStringObj(name, -1);
    IvraObjRef keep(method);
    if (std::strcmp(name, "init") == 0) {
	obj->flags |= OBJ_INITIALIZED;
    }
    int result = IvraSendMethod(obj, interp, method, argc + 2, argv,
	    DISPATCH_NO_CLASS_UNKNOWN);
    if (result != TCL_OK) {
	Tcl_AppendResult(interp, " during '", TclGetString(obj->nameObj), " ",
		name, "'", static_cast<char *>(nullptr));
    }
    return result;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraConfigureMethod --
 *
 *	configure ?args? -- returns the number of leading non-option arguments.
 *
 *----------------------------------------------------------------------
 */

int
IvraConfigureMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraObject *obj = IvraMethodObject(interp, cd, objc, objv, 0, -1, nullptr);
    if (obj == nullptr) {
	return TCL_ERROR;
    }
    IvraRecordRef keep(obj);
    IvraObjRef keepName(obj->nameObj);
    int count;
    Tcl_Obj **elems;
    int i = 1;
    int kind = 0;
    while (i < objc && (kind = IsConfigureOption(objv[i], &count, &elems)) == 0) {
	i++;
    }
    int leading = i - 1;
    while (i < objc) {
	if (kind == 0) {
	    Tcl_ResetResult(interp);
	    Tcl_AppendResult(interp, TclGetString(keepName.get()),
		    " configure: unexpected argument '", TclGetString(objv[i]),
		    "' between parameters", static_cast<char *>(nullptr));
	    return TCL_ERROR;
	}
	int result;
	int next;
	if (kind == 1) {
	    next = i + 1;
	    int nextKind = 0;
	    int c = 0;
	    Tcl_Obj **e = nullptr;
	    while (next < objc
		    && (nextKind = IsConfigureOption(objv[next], &c, &e)) == 0) {
		next++;
	    }
	    result = SendOption(interp, obj, TclGetString(objv[i]) + 1,
		    next - i - 1, objv + i + 1);
	    kind = nextKind;
	    count = c;
	    elems = e;
	} else {
	    /* The list's elements live as long as the held word. */
	    IvraObjRef keepWord(objv[i]);
	    result = SendOption(interp, obj, TclGetString(elems[0]) + 1,
		    count - 1, elems + 1);
	    next = i + 1;
	    if (next < objc) {
		kind = IsConfigureOption(objv[next], &count, &elems);
	    }
	}
	if (result != TCL_OK) {
	    return result;
	}
	i = next;
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(leading));
    return TCL_OK;
}
