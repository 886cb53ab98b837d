/*
 * ivraTest.cpp --
 *
 *	Commands in ::ivratest that drive the exported interface of the core
 *	library, plus a few read-only views of records the tests check. Built
 *	twice: linked against the core library, calling it by name, and with
 *	USE_IVRA_STUBS on the stub library, calling it through the table.
 */

#include <ivra.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

/* Client data values are small integers in these tests. */
ClientData
IntData(Tcl_Interp *interp, Tcl_Obj *obj, int *ok)
{
    // A failed conversion leaves v at 0, so the caller gets null data along with *ok set to 0, and
    // Tcl_GetIntFromObj has put its message in the interpreter.
    int v = 0;
    *ok = Tcl_GetIntFromObj(interp, obj, &v) == TCL_OK;
    // Going through intptr_t widens the int to pointer size before the cast. The value 0 becomes a
    // null pointer, which AddMethodCmd reads as "no client data".
    return reinterpret_cast<ClientData>(static_cast<intptr_t>(v));
}

// Undoes the cast made by IntData: 7 stored as a pointer comes back as 7, and a null pointer reads
// as 0, so unset data and a stored 0 look the same to the scripts.
int
DataInt(ClientData cd)
{
    return static_cast<int>(reinterpret_cast<intptr_t>(cd));
}

// Looks an object up by the name in a command word. On null the error message is already in the
// interpreter, so callers just return TCL_ERROR.
IvraObject *
ObjectArg(Tcl_Interp *interp, Tcl_Obj *word)
{
    IvraObject *obj = IvraGetObject(interp, Tcl_GetString(word));
    if (obj == nullptr) {
	Tcl_SetObjResult(interp, Tcl_ObjPrintf("no object \"%s\"",
		Tcl_GetString(word)));
    }
    return obj;
}

// The class counterpart of ObjectArg, with the same contract: null means the message is set and
// the caller returns TCL_ERROR.
IvraClass *
ClassArg(Tcl_Interp *interp, Tcl_Obj *word)
{
    IvraClass *cl = IvraGetClass(interp, Tcl_GetString(word));
    if (cl == nullptr) {
	Tcl_SetObjResult(interp, Tcl_ObjPrintf("no class \"%s\"",
		Tcl_GetString(word)));
    }
    return cl;
}

// Keeps one word of objv, the command name, in front of the args text and returns TCL_ERROR, so a
// command can report misuse and leave in a single return statement.
int
Usage(Tcl_Interp *interp, Tcl_Obj *const objv[], const char *args)
{
    Tcl_WrongNumArgs(interp, 1, objv, args);
    return TCL_ERROR;
}

/*
 * The compiled test method: reports what the dispatcher handed it.
 * Without client data of its own it gets the object and the words from
 * the method name on; with client data it gets that and all words.
 */
int
ReportMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    (void) cd;
    // The result is a two-element list, the word count and then the words as a nested list. A call
    // handed the words "foo 1" reports "2 {foo 1}".
    Tcl_Obj *words = Tcl_NewListObj(objc, objv);
    Tcl_Obj *result = Tcl_NewListObj(0, nullptr);
    Tcl_ListObjAppendElement(nullptr, result, Tcl_NewIntObj(objc));
    Tcl_ListObjAppendElement(nullptr, result, words);
    Tcl_SetObjResult(interp, result);
    return TCL_OK;
}

// Treats its client data as the object it was called on, which holds only for methods registered
// without data of their own. It puts the object's name in front of ReportMethod's list, giving
// name, count, words.
int
ObjectMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraObject *obj = static_cast<IvraObject *>(cd);
    if (obj == nullptr) {
	return IvraObjErrType(interp, objv[0], "Object");
    }
    ReportMethod(cd, interp, objc, objv);
    // Tcl_ListObjReplace needs an unshared list, so the edit is made on a fresh copy, which then
    // replaces the interpreter's result.
    Tcl_Obj *result = Tcl_DuplicateObj(Tcl_GetObjResult(interp));
    Tcl_ListObjReplace(nullptr, result, 0, 0, 1, &obj->nameObj);
    Tcl_SetObjResult(interp, result);
    return TCL_OK;
}

// Used for methods registered with a nonzero integer. It reports that integer in front of the
// count and words, so data 7 and the words "foo 1" give "7 2 {foo 1}".
int
DataMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    ReportMethod(cd, interp, objc, objv);
    Tcl_Obj *result = Tcl_DuplicateObj(Tcl_GetObjResult(interp));
    Tcl_Obj *data = Tcl_NewIntObj(DataInt(cd));
    Tcl_ListObjReplace(nullptr, result, 0, 0, 1, &data);
    Tcl_SetObjResult(interp, result);
    return TCL_OK;
}

// The last value DataDeleted received, 0 until its first call. Nothing here resets it, and it is
// shared by all interpreters in the process, so a test should use a distinct value for each
// deletion it checks.
int deletedData = 0;

// The delete callback that AddMethodCmd passes along with nonzero client data. It records the
// value so that a script can see that the callback ran and with which data.
void
DataDeleted(ClientData cd)
{
    deletedData = DataInt(cd);
}

/*
 * ivratest::create object|class name class
 */
int
CreateCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 4) {
	return Usage(interp, objv, "object|class name class");
    }
    IvraClass *cl = ClassArg(interp, objv[3]);
    if (cl == nullptr) {
	return TCL_ERROR;
    }
    // Only the exact word "class" creates a class; any other first word creates a plain object.
    int result = std::strcmp(Tcl_GetString(objv[1]), "class") == 0
	    ? IvraCreateClass(interp, objv[2], cl)
	    : IvraCreateObject(interp, objv[2], cl);
    // Creation yields just a code, so the new object is looked up again by the name given. The
    // result is the name held in its record, or an empty string if the lookup finds nothing.
    if (result == TCL_OK) {
	IvraObject *obj = IvraGetObject(interp, Tcl_GetString(objv[2]));
	Tcl_SetObjResult(interp, obj ? obj->nameObj : Tcl_NewObj());
    }
    return result;
}

/*
 * ivratest::delete name
 */
int
DeleteCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 2) {
	return Usage(interp, objv, "name");
    }
    IvraObject *obj = ObjectArg(interp, objv[1]);
    if (obj == nullptr) {
	return TCL_ERROR;
    }
    // IvraIsClass gives the class record when the object is a class and null otherwise, which
    // decides between the two delete calls.
    IvraClass *cl = IvraIsClass(interp, obj);
    return cl ? IvraDeleteClass(interp, cl) : IvraDeleteObject(interp, obj);
}

/*
 * ivratest::addmethod p|i target name ?clientData?
 * ivratest::removemethod p|i target name
 */
int
AddMethodCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 4 && objc != 5) {
	return Usage(interp, objv, "p|i target name ?clientData?");
    }
    // Starts at 1 because IntData, which writes it, is called only when a fifth word is present.
    int ok = 1;
    ClientData cd = objc == 5 ? IntData(interp, objv[4], &ok) : nullptr;
    if (!ok) {
	return TCL_ERROR;
    }
    // The null test picks both callbacks. An explicit client data word of 0 converts to null, so
    // it registers ObjectMethod without a delete callback, just as if the word had been left out;
    // 5 registers DataMethod and DataDeleted.
    Tcl_ObjCmdProc *proc = cd ? DataMethod : ObjectMethod;
    Tcl_CmdDeleteProc *del = cd ? DataDeleted : nullptr;
    const char *name = Tcl_GetString(objv[3]);
    // "i" takes the target as a class and adds through IvraAddIMethod; any other word takes it as
    // an object and adds through IvraAddPMethod.
    if (std::strcmp(Tcl_GetString(objv[1]), "i") == 0) {
	IvraClass *cl = ClassArg(interp, objv[2]);
	if (cl == nullptr) {
	    return TCL_ERROR;
	}
	IvraAddIMethod(interp, cl, name, proc, cd, del);
    } else {
	IvraObject *obj = ObjectArg(interp, objv[2]);
	if (obj == nullptr) {
	    return TCL_ERROR;
	}
	IvraAddPMethod(interp, obj, name, proc, cd, del);
    }
    return TCL_OK;
}

int
RemoveMethodCmd(ClientData, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    if (objc != 4) {
	return Usage(interp, objv, "p|i target name");
    }
    const char *name = Tcl_GetString(objv[3]);
    int code;
    if (std::strcmp(Tcl_GetString(objv[1]), "i") == 0) {
	IvraClass *cl = ClassArg(interp, objv[2]);
	if (cl == nullptr) {
	    return TCL_ERROR;
	}
	code = IvraRemoveIMethod(interp, cl, name);
    } else {
	IvraObject *obj = ObjectArg(interp, objv[2]);
	if (obj == nullptr) {
	    return TCL_ERROR;
	}
	code = IvraRemovePMethod(interp, obj, name);
    }
    // The library's code becomes the result rather than the command's own status, so a script can
    // read a failed removal without catching an error.
    Tcl_SetObjResult(interp, Tcl_NewIntObj(code));
    return TCL_OK;
}

int
DeletedDataCmd(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const[])
{
    Tcl_SetObjResult(interp, Tcl_NewIntObj(deletedData));
    return TCL_OK;
}

/*
 * ivratest::clientdata object|class target ?value?
 *	Sets or reads; "opt" reports whether the optional record exists.
 */
int
ClientDataCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 3 && objc != 4) {
	return Usage(interp, objv, "object|class|opt target ?value?");
    }
    const char *kind = Tcl_GetString(objv[1]);
    int ok = 1;
    if (std::strcmp(kind, "class") == 0) {
	IvraClass *cl = ClassArg(interp, objv[2]);
	if (cl == nullptr) {
	    return TCL_ERROR;
	}
	if (objc == 4) {
	    IvraSetClassClientData(cl, IntData(interp, objv[3], &ok));
	}
	// Both forms end here: after a set, the result is the value read back through the getter, not
	// the word that was passed in.
	Tcl_SetObjResult(interp, Tcl_NewIntObj(
		DataInt(IvraGetClassClientData(cl))));
	return ok ? TCL_OK : TCL_ERROR;
    }
    IvraObject *obj = ObjectArg(interp, objv[2]);
    if (obj == nullptr) {
	return TCL_ERROR;
    }
    // Looks at the pointer in the record itself and returns before the client data calls below, so
    // this kind neither sets nor reads client data.
    if (std::strcmp(kind, "opt") == 0) {
	Tcl_SetObjResult(interp, Tcl_NewBooleanObj(obj->extras != nullptr));
	return TCL_OK;
    }
    if (objc == 4) {
	IvraSetObjClientData(obj, IntData(interp, objv[3], &ok));
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(DataInt(IvraGetObjClientData(obj))));
    return ok ? TCL_OK : TCL_ERROR;
}

/*
 * ivratest::var set|get|set2|get2|unset2|instvar object args...
 */
int
VarCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc < 4) {
	return Usage(interp, objv, "op object name ?...?");
    }
    IvraObject *obj = ObjectArg(interp, objv[2]);
    if (obj == nullptr) {
	return TCL_ERROR;
    }
    std::string op = Tcl_GetString(objv[1]);
    // With this flag a failing variable call leaves its message in the interpreter, which the bare
    // TCL_ERROR return for a null value relies on.
    const int flags = TCL_LEAVE_ERR_MSG;
    Tcl_Obj *value = nullptr;
    // Each test pairs the operation with its word count, so a known operation with the wrong
    // number of words ends in the usage error. For example "set obj name" has objc 4, not 5, and
    // falls through the whole chain.
    if (op == "set" && objc == 5) {
	value = IvraOSetInstVar(obj, interp, objv[3], objv[4], flags);
    } else if (op == "get" && objc == 4) {
	value = IvraOGetInstVar(obj, interp, objv[3], flags);
    } else if (op == "set2" && objc == 6) {
	value = IvraOSetInstVar2(obj, interp, objv[3], objv[4], objv[5], flags);
    } else if (op == "get2" && objc == 5) {
	value = IvraOGetInstVar2(obj, interp, objv[3], objv[4], flags);
    } else if (op == "unset2" && (objc == 4 || objc == 5)) {
	// This call and IvraInstVar return a Tcl code instead of a value, so both branches return
	// directly and skip the null check below. A missing last word is passed as null.
	return IvraUnsetInstVar2(obj, interp, Tcl_GetString(objv[3]),
		objc == 5 ? Tcl_GetString(objv[4]) : nullptr, flags);
    } else if (op == "instvar" && (objc == 4 || objc == 5)) {
	return IvraInstVar(obj, interp, Tcl_GetString(objv[3]),
		objc == 5 ? Tcl_GetString(objv[4]) : nullptr);
    } else {
	return Usage(interp, objv, "op object name ?...?");
    }
    if (value == nullptr) {
	return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, value);
    return TCL_OK;
}

/*
 * ivratest::error kind args... -- the error helpers, result and code.
 */
int
ErrorCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc < 2) {
	return Usage(interp, objv, "kind ?arg ...?");
    }
    std::string kind = Tcl_GetString(objv[1]);
    // Gives null for a word that was not supplied, so a script can exercise a helper's null
    // arguments by leaving trailing words out.
    auto arg = [&](int i) -> const char * {
	return i < objc ? Tcl_GetString(objv[i]) : nullptr;
    };
    // Also maps an empty word to null, which lets a script pass {} for a null object and still
    // supply the words after it.
    auto obj = [&](int i) -> Tcl_Obj * {
	return (i < objc && Tcl_GetCharLength(objv[i]) > 0) ? objv[i] : nullptr;
    };
    int code;
    if (kind == "msg") {
	// The string belongs to the command word, so it is passed as TCL_VOLATILE, Tcl's mark for text
	// that must be copied to be kept.
	code = IvraErrMsg(interp, arg(2), TCL_VOLATILE);
    } else if (kind == "var") {
	// The variable argument list ends at the first null. With one string after the kind it is
	// passed alone; with two, arg(4) is null and ends the list early; with three, the final
	// nullptr does.
	code = objc == 2 ? IvraVarErrMsg(interp, nullptr)
		: objc == 3 ? IvraVarErrMsg(interp, arg(2), nullptr)
		: IvraVarErrMsg(interp, arg(2), arg(3), arg(4), nullptr);
    } else if (kind == "inproc") {
	// Puts a message in place first, so the helper runs with an error result already set, as it
	// would after a real failure.
	Tcl_SetObjResult(interp, Tcl_NewStringObj("failed", -1));
	code = IvraErrInProc(interp, objv[2], obj(3), arg(4));
    } else if (kind == "argcnt") {
	code = IvraObjErrArgCnt(interp, obj(2), obj(3) ? arg(3) : nullptr);
    } else if (kind == "badval") {
	code = IvraErrBadVal(interp, arg(2), arg(3));
    } else if (kind == "type") {
	code = IvraObjErrType(interp, objv[2], arg(3));
    } else {
	return Usage(interp, objv, "msg|var|inproc|argcnt|badval|type ...");
    }
    return code;
}

/*
 * ivratest::stubs -- checks the slot order of both tables.
 */
int
StubsCmd(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const[])
{
    // A common pointer type for functions of differing signatures. Pointers cast to it are only
    // compared here, never called.
    typedef void (*Fn)(void);
#ifdef USE_IVRA_STUBS
    /* The table the package handed over, through which every command
     * here calls. */
    const IvraStubs *s = ivraStubsPtr;
#else
    const IvraStubs *s = &ivraStubs;
#endif
    // The internal table is reached through the public table's hooks, so this path is exercised as
    // well.
    const IvraIntStubs *is = s->hooks->ivraIntStubs;
    struct Slot { const char *name; Fn in; Fn want; };
    // Each row pairs a table entry with the function expected there; the label gives the slot
    // number and is what gets reported. The numbers left out, 1, 3, 7 and 18 and internal 8 and 9,
    // are the reserved slots checked separately below. A new table entry needs a row here.
    const Slot slots[] = {
	{"0 Ivra_Init", (Fn) s->ivra_Init, (Fn) Ivra_Init},
	{"2 IvraIsClass", (Fn) s->ivraIsClass, (Fn) IvraIsClass},
	{"4 IvraGetObject", (Fn) s->ivraGetObject, (Fn) IvraGetObject},
	{"5 IvraGetClass", (Fn) s->ivraGetClass, (Fn) IvraGetClass},
	{"6 IvraCreateObject", (Fn) s->ivraCreateObject, (Fn) IvraCreateObject},
	{"8 IvraCreateClass", (Fn) s->ivraCreateClass, (Fn) IvraCreateClass},
	{"9 IvraDeleteObject", (Fn) s->ivraDeleteObject, (Fn) IvraDeleteObject},
	{"10 IvraDeleteClass", (Fn) s->ivraDeleteClass, (Fn) IvraDeleteClass},
	{"11 IvraAddPMethod", (Fn) s->ivraAddPMethod, (Fn) IvraAddPMethod},
	{"12 IvraAddIMethod", (Fn) s->ivraAddIMethod, (Fn) IvraAddIMethod},
	{"13 IvraRemovePMethod", (Fn) s->ivraRemovePMethod,
		(Fn) IvraRemovePMethod},
	{"14 IvraRemoveIMethod", (Fn) s->ivraRemoveIMethod,
		(Fn) IvraRemoveIMethod},
	{"15 IvraOSetInstVar", (Fn) s->ivraOSetInstVar, (Fn) IvraOSetInstVar},
	{"16 IvraOGetInstVar", (Fn) s->ivraOGetInstVar, (Fn) IvraOGetInstVar},
	{"17 IvraInstVar", (Fn) s->ivraInstVar, (Fn) IvraInstVar},
	{"19 IvraOSetInstVar2", (Fn) s->ivraOSetInstVar2, (Fn) IvraOSetInstVar2},
	{"20 IvraOGetInstVar2", (Fn) s->ivraOGetInstVar2, (Fn) IvraOGetInstVar2},
	{"21 IvraUnsetInstVar2", (Fn) s->ivraUnsetInstVar2,
		(Fn) IvraUnsetInstVar2},
	{"22 Ivra_TraceObjCmd", (Fn) s->ivra_TraceObjCmd,
		(Fn) Ivra_TraceObjCmd},
	{"int 0 IvraErrMsg", (Fn) is->ivraErrMsg, (Fn) IvraErrMsg},
	{"int 1 IvraVarErrMsg", (Fn) is->ivraVarErrMsg, (Fn) IvraVarErrMsg},
	{"int 2 IvraErrInProc", (Fn) is->ivraErrInProc, (Fn) IvraErrInProc},
	{"int 3 IvraObjErrArgCnt", (Fn) is->ivraObjErrArgCnt,
		(Fn) IvraObjErrArgCnt},
	{"int 4 IvraErrBadVal", (Fn) is->ivraErrBadVal, (Fn) IvraErrBadVal},
	{"int 5 IvraObjErrType", (Fn) is->ivraObjErrType, (Fn) IvraObjErrType},
	{"int 6 IvraStackTrace", (Fn) is->ivraStackTrace, (Fn) IvraStackTrace},
	{"int 7 IvraCallStackTrace", (Fn) is->ivraCallStackTrace,
		(Fn) IvraCallStackTrace},
	{"int 10 IvraRemoveClasses", (Fn) is->ivraRemoveClasses,
		(Fn) IvraRemoveClasses},
	{"int 11 IvraAddClass", (Fn) is->ivraAddClass, (Fn) IvraAddClass},
	{"int 12 IvraComputePrecedence", (Fn) is->ivraComputePrecedence,
		(Fn) IvraComputePrecedence},
	{"int 13 IvraComputeDependents", (Fn) is->ivraComputeDependents,
		(Fn) IvraComputeDependents},
	{"int 14 IvraDeprecatedMsg", (Fn) is->ivraDeprecatedMsg,
		(Fn) IvraDeprecatedMsg},
	{"int 15 IvraSetObjClientData", (Fn) is->ivraSetObjClientData,
		(Fn) IvraSetObjClientData},
	{"int 16 IvraGetObjClientData", (Fn) is->ivraGetObjClientData,
		(Fn) IvraGetObjClientData},
	{"int 17 IvraSetClassClientData", (Fn) is->ivraSetClassClientData,
		(Fn) IvraSetClassClientData},
	{"int 18 IvraGetClassClientData", (Fn) is->ivraGetClassClientData,
		(Fn) IvraGetClassClientData},
	{"int 19 IvraRequireObjectOpt", (Fn) is->ivraRequireObjectOpt,
		(Fn) IvraRequireObjectOpt},
	{"int 20 IvraRequireClassOpt", (Fn) is->ivraRequireClassOpt,
		(Fn) IvraRequireClassOpt},
	{"int 21 IvraRequireObjNamespace", (Fn) is->ivraRequireObjNamespace,
		(Fn) IvraRequireObjNamespace},
    };
    // Collects a label for each mismatch, so an empty result means that both tables passed.
    Tcl_Obj *bad = Tcl_NewListObj(0, nullptr);
    // Both tables carry the same magic number, and the internal one must have no hooks of its own.
    // Any of these failing adds the single label "header".
    if (s->magic != IVRA_STUBS_MAGIC || is->magic != IVRA_STUBS_MAGIC
	    || is->hooks != nullptr) {
	Tcl_ListObjAppendElement(nullptr, bad, Tcl_NewStringObj("header", -1));
    }
    // Reserved slots must stay null. They hold the later entries at their numbers, so filling one
    // means moving it from this list to the rows above.
    const Fn empty[] = {s->reserved1, s->reserved3, s->reserved7,
	    s->reserved18, is->reserved8, is->reserved9};
    for (Fn f : empty) {
	if (f != nullptr) {
	    Tcl_ListObjAppendElement(nullptr, bad,
		    Tcl_NewStringObj("empty slot", -1));
	}
    }
    for (const Slot &slot : slots) {
	if (slot.in != slot.want) {
	    Tcl_ListObjAppendElement(nullptr, bad,
		    Tcl_NewStringObj(slot.name, -1));
	}
    }
    Tcl_SetObjResult(interp, bad);
    return TCL_OK;
}

/*
 * ivratest::classes precedence|dependents|superclasses|subclasses class
 * ivratest::classof object
 */
int
ClassesCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 3) {
	return Usage(interp, objv, "precedence|dependents|supers|subs class");
    }
    IvraClass *cl = ClassArg(interp, objv[2]);
    if (cl == nullptr) {
	return TCL_ERROR;
    }
    std::string which = Tcl_GetString(objv[1]);
    IvraClasses *list = nullptr;
    // Set only when the list has to be freed here. The other three kinds show lists that are left
    // alone, because the class still uses them.
    IvraClasses *owned = nullptr;
    if (which == "precedence") {
	list = IvraComputePrecedence(cl);
    } else if (which == "dependents") {
	// The class's precedence list is set aside for the call and put back afterwards, so the class
	// keeps its own list whatever the computation does with that field.
	IvraClasses *saved = cl->precedence;
	cl->precedence = nullptr;
	owned = list = IvraComputeDependents(cl);
	cl->precedence = saved;
    } else if (which == "supers") {
	list = cl->superClasses;
    } else {
	// Any word other than the three above lists the subclasses.
	list = cl->subClasses;
    }
    Tcl_Obj *result = Tcl_NewListObj(0, nullptr);
    for (IvraClasses *n = list; n != nullptr; n = n->next) {
	// The result list takes its own reference to each name object, so it stays valid after the
	// class list is freed.
	Tcl_ListObjAppendElement(nullptr, result, n->cls->object.nameObj);
    }
    // Must follow the loop, which still reads the nodes. For every kind but "dependents" the
    // argument is null.
    IvraRemoveClasses(owned);
    Tcl_SetObjResult(interp, result);
    return TCL_OK;
}

int
ClassOfCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 2) {
	return Usage(interp, objv, "object");
    }
    IvraObject *obj = ObjectArg(interp, objv[1]);
    if (obj == nullptr) {
	return TCL_ERROR;
    }
    // An object without a class pointer gives an empty result rather than an error.
    Tcl_SetObjResult(interp, obj->objClass ? obj->objClass->object.nameObj
	    : Tcl_NewObj());
    return TCL_OK;
}

/*
 * ivratest::isobject name -- 0 none, 1 object, 2 class.
 */
int
IsObjectCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 2) {
	return Usage(interp, objv, "name");
    }
    // Calls the lookup directly instead of ObjectArg, because an unknown name is a valid answer
    // here, 0, and not an error.
    IvraObject *obj = IvraGetObject(interp, Tcl_GetString(objv[1]));
    Tcl_SetObjResult(interp, Tcl_NewIntObj(obj == nullptr ? 0
	    : IvraIsClass(interp, obj) ? 2 : 1));
    return TCL_OK;
}

/*
 * ivratest::addclass n -- builds a list with n appends of one class and
 * reports its length, so head and tail handling are exercised.
 */
int
AddClassCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    int n;
    // The word count is tested first, so objv[2] is converted only when it exists. A word that is
    // not an integer also ends in the usage message.
    if (objc != 3 || Tcl_GetIntFromObj(interp, objv[2], &n) != TCL_OK) {
	return Usage(interp, objv, "class n");
    }
    IvraClass *cl = ClassArg(interp, objv[1]);
    if (cl == nullptr) {
	return TCL_ERROR;
    }
    IvraClasses *list = nullptr;
    IvraClasses *last = nullptr;
    for (int i = 0; i < n; i++) {
	// Keeps the node returned by the latest append, which the walk below compares with the real
	// tail.
	last = IvraAddClass(&list, cl);
    }
    // tailOk drops to 0 only if the node that ends the list is not the one returned last. An empty
    // list, from n of 0 or less, has no such node and keeps it at 1.
    int count = 0, tailOk = 1;
    for (IvraClasses *c = list; c != nullptr; c = c->next) {
	count++;
	if (c->next == nullptr && c != last) {
	    tailOk = 0;
	}
    }
    // Reports the length, the tail check and whether IvraRemoveClasses returned null, so three
    // good appends give "3 1 1". The list is freed in this expression and must not be used
    // afterwards.
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("%d %d %d", count, tailOk,
	    IvraRemoveClasses(list) == nullptr));
    return TCL_OK;
}

} // namespace

// The entry point Tcl's load command finds by name, made visible explicitly so that it is exported
// even when symbols are hidden by default.
extern "C" __attribute__((visibility("default"))) int
Ivratest_Init(Tcl_Interp *interp)
{
    // Tcl's stubs come first, since an extension built with them can make no other Tcl call before
    // that. The || skips the second step if the first fails.
    if (Tcl_InitStubs(interp, "8.6", 0) == nullptr
	    || Ivra_InitStubs(interp, "1.0", 0) == nullptr) {
	return TCL_ERROR;
    }
    struct { const char *name; Tcl_ObjCmdProc *proc; } cmds[] = {
	{"::ivratest::create", CreateCmd}, {"::ivratest::delete", DeleteCmd},
	{"::ivratest::addmethod", AddMethodCmd},
	{"::ivratest::removemethod", RemoveMethodCmd},
	{"::ivratest::deleteddata", DeletedDataCmd},
	{"::ivratest::clientdata", ClientDataCmd}, {"::ivratest::var", VarCmd},
	{"::ivratest::error", ErrorCmd}, {"::ivratest::stubs", StubsCmd},
	{"::ivratest::classes", ClassesCmd}, {"::ivratest::classof", ClassOfCmd},
	{"::ivratest::isobject", IsObjectCmd},
	{"::ivratest::addclass", AddClassCmd},
    };
    Tcl_CreateNamespace(interp, "::ivratest", nullptr, nullptr);
    for (auto &c : cmds) {
	// The commands get null client data and no delete callback; their procedures leave the first
	// parameter unnamed.
	Tcl_CreateObjCommand(interp, c.name, c.proc, nullptr, nullptr);
    }
    return Tcl_PkgProvide(interp, "ivratest", "1.0");
}
