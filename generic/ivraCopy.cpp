/*
 * ivraCopy.cpp --
 *
 *	The namespace copy commands behind object copying and moving:
 *	::ivra::namespace_copycmds and ::ivra::namespace_copyvars.
 *
 *	The copy commands first take a snapshot of what they copy (names and
 *	values) and then work from it: every copy step may run scripts (set
 *	methods, traces, method definitions) that change the source table,
 *	and a hash search must not run across such changes.
 */

#include "ivraInt.h"

#include <cstring>
#include <dlfcn.h>


/*
 *----------------------------------------------------------------------
 *
 * QualifiedName --
 *
 *	A new value holding nsPtr's full name, "::" and name (a single
 *	"::name" for the global namespace).
 *
 *----------------------------------------------------------------------
 */

static Tcl_Obj *
QualifiedName(Tcl_Namespace *nsPtr, const char *name)
{
    Tcl_Obj *full = Tcl_NewStringObj(nsPtr->fullName, -1);
    if (nsPtr->parentPtr != nullptr) {
	Tcl_AppendToObj(full, "::", 2);
    }
    Tcl_AppendToObj(full, name, -1);
    return full;
}

/*
 *----------------------------------------------------------------------
 *
 * ProcArgumentList --
 *
 *	The formal arguments of a Tcl procedure as a definition takes them:
 *	each argument its name, or the list of name and default value.
 *
 *----------------------------------------------------------------------
 */

static Tcl_Obj *
ProcArgumentList(Proc *procPtr)
{
    Tcl_Obj *args = Tcl_NewListObj(0, nullptr);
    CompiledLocal *localPtr = procPtr->firstLocalPtr;

    for (int i = 0; i < procPtr->numArgs && localPtr != nullptr;
	    i++, localPtr = localPtr->nextPtr) {
	Tcl_Obj *name = Tcl_NewStringObj(localPtr->name, localPtr->nameLength);
	if (localPtr->defValuePtr != nullptr) {
	    Tcl_Obj *pair[2] = {name, localPtr->defValuePtr};
	    Tcl_ListObjAppendElement(nullptr, args, Tcl_NewListObj(2, pair));
	} else {
	    Tcl_ListObjAppendElement(nullptr, args, name);
	}
    }
    return args;
}

/*
 *----------------------------------------------------------------------
 *
 * BelowClassesNamespace --
 *
 *	Whether nsPtr lies below ::ivra::classes, where only class method
 *	namespaces belong.
 *
 *----------------------------------------------------------------------
 */

static bool
BelowClassesNamespace(Tcl_Interp *interp, Tcl_Namespace *nsPtr)
{
    Tcl_Namespace *classes = IvraState(interp)->classesNamespace;
    for (Tcl_Namespace *p = nsPtr->parentPtr; p != nullptr;
	    p = p->parentPtr) {
	if (p == classes) {
	    return true;
	}
    }
    return false;
}

/*
 *----------------------------------------------------------------------
 *
 * CopyProcedure --
 *
 *	Re-create the Tcl procedure procPtr, found as oldName in fromNs,
 *	under its simple name in toNs by sending proc (or instproc, when
 *	fromNs is a class's method namespace) to the destination, with the
 *	body as "info body" shows it and with the recorded pre- and
 *	post-conditions, so that the copy is defined like the original.
 *
 * Results:
 *	The result of the definition.
 *
 *----------------------------------------------------------------------
 */

static int
CopyProcedure(Tcl_Interp *interp, Tcl_Namespace *fromNs, Tcl_Namespace *toNs,
	Proc *procPtr, Tcl_Obj *oldName, Tcl_Obj *simpleName)
{
    IvraAssertionStore *store = nullptr;
    Tcl_Obj *receiver;
    Tcl_Obj *definer;

    IvraClass *cl = IvraNamespaceClass(fromNs);
    if (cl != nullptr || BelowClassesNamespace(interp, fromNs)) {
	if (cl == nullptr) {
	    return IvraVarErrMsg(interp, "No class for inst - assertions",
		    static_cast<char *>(nullptr));
	}
	if (cl->extras != nullptr) {
	    store = cl->extras->assertionStore;
	}
	IvraClass *toClass = IvraNamespaceClass(toNs);
	receiver = Tcl_NewStringObj(toClass ? IvraObjName(IvraAsObject(toClass))
		: toNs->fullName, -1);
	definer = IvraGlobalName(interp, IVRA_INSTPROC);
    } else {
	IvraObject *obj = IvraGetObject(interp, fromNs->fullName);
	if (obj == nullptr) {
	    return IvraVarErrMsg(interp, "No object for assertions",
		    static_cast<char *>(nullptr));
	}
	if (obj->extras != nullptr) {
	    store = obj->extras->assertionStore;
	}
	receiver = Tcl_NewStringObj(toNs->fullName, -1);
	definer = IvraGlobalName(interp, IVRA_PROC);
    }
    IvraObjRef receiverRef(receiver);

    /* The body as Tcl's (replaced) info body shows it. */
    Tcl_Obj *bodyCmd[2] = {Tcl_NewStringObj("::tcl::info::body", -1),
	    oldName};
    IvraObjRef bodyCmdRef(bodyCmd[0]);
    if (Tcl_EvalObjv(interp, 2, bodyCmd, TCL_EVAL_GLOBAL) != TCL_OK) {
	return TCL_ERROR;
    }
    IvraObjRef body(Tcl_GetObjResult(interp));
    Tcl_ResetResult(interp);

    Tcl_Obj *words[7] = {receiver, definer, simpleName,
	    ProcArgumentList(procPtr), body.get(), nullptr, nullptr};
    IvraObjRef argsRef(words[3]);
    int n = 5;
    if (store != nullptr
	    && IvraMethodConditionTexts(store, Tcl_GetString(simpleName),
		    &words[5], &words[6])) {
	n = 7;
    }
    IvraObjRef preRef(words[5]), postRef(words[6]);
    return Tcl_EvalObjv(interp, n, words, TCL_EVAL_GLOBAL);
}

/*
 *----------------------------------------------------------------------
 *
 * Shared delete callbacks of copied compiled commands --
 *
 *	A copy shares its source's client data, which must be released once,
 *	when the last of the commands sharing it goes. The first copy moves
 *	the source's delete callback into a counted record and gives every
 *	sharer the counting callback instead.
 *
 *----------------------------------------------------------------------
 */

struct SharedDelete {
    int refCount;			/* commands using the record */
    Tcl_CmdDeleteProc *deleteProc;	/* the original callback */
    ClientData deleteData;
};

static void
SharedCommandDeleted(ClientData clientData)
{
    SharedDelete *shared = static_cast<SharedDelete *>(clientData);
    assert(shared->refCount > 0);
    if (--shared->refCount == 0) {
	shared->deleteProc(shared->deleteData);
	IvraFree(shared);
    }
}

static SharedDelete *
ShareDeleteCallback(Command *cmdPtr)
{
    if (cmdPtr->deleteProc != SharedCommandDeleted) {
	SharedDelete *shared = static_cast<SharedDelete *>(
		IvraAlloc(sizeof(SharedDelete)));
	shared->refCount = 1;
	shared->deleteProc = cmdPtr->deleteProc;
	shared->deleteData = cmdPtr->deleteData;
	cmdPtr->deleteProc = SharedCommandDeleted;
	cmdPtr->deleteData = shared;
    }
    SharedDelete *shared = static_cast<SharedDelete *>(cmdPtr->deleteData);
    shared->refCount++;
    return shared;
}

/*
 *----------------------------------------------------------------------
 *
 * BoundToItsCommand --
 *
 *	Whether a command's delete callback belongs to Tcl itself. Tcl gives
 *	one to the commands whose client data it keeps per command and often
 *	ties to the command record (aliases, ensembles, coroutines, slave
 *	interpreters): a second command on that data could outlive it or
 *	release it under the first, so such commands are not copied.
 *
 *----------------------------------------------------------------------
 */

static bool
BoundToItsCommand(Command *cmdPtr)
{
    Dl_info callback, tcl;
    if (cmdPtr->deleteProc == nullptr) {
	return false;
    }
    if (dladdr(reinterpret_cast<void *>(cmdPtr->deleteProc), &callback) == 0
	    || dladdr(reinterpret_cast<void *>(
		    tclStubsPtr->tcl_CreateObjCommand), &tcl) == 0) {
	return true;			/* unknown origin: be careful */
    }
    return callback.dli_fbase == tcl.dli_fbase;
}

/*
 *----------------------------------------------------------------------
 *
 * CopyCompiledCommand --
 *
 *	Create newName with the command procedures and client data of
 *	cmdPtr, sharing its delete callback.
 *
 *----------------------------------------------------------------------
 */

static void
CopyCompiledCommand(Tcl_Interp *interp, Command *cmdPtr, Tcl_Obj *newName)
{
    if (BoundToItsCommand(cmdPtr)) {
	return;
    }
    Tcl_CmdDeleteProc *deleteProc = nullptr;
    ClientData deleteData = nullptr;
    if (cmdPtr->deleteProc != nullptr) {
	deleteProc = SharedCommandDeleted;
	deleteData = ShareDeleteCallback(cmdPtr);
    }
    const char *name = Tcl_GetString(newName);
    Tcl_Command made;
    if (cmdPtr->objProc == TclInvokeStringCommand) {
	made = Tcl_CreateCommand(interp, name, cmdPtr->proc,
		cmdPtr->clientData, deleteProc);
    } else if (cmdPtr->nreProc != nullptr) {
	made = Tcl_NRCreateCommand(interp, name, cmdPtr->objProc,
		cmdPtr->nreProc, cmdPtr->objClientData, deleteProc);
    } else {
	made = Tcl_CreateObjCommand(interp, name, cmdPtr->objProc,
		cmdPtr->objClientData, deleteProc);
    }
    if (deleteData == nullptr) {
	return;
    }
    if (made == nullptr) {
	SharedCommandDeleted(deleteData);	/* interpreter going away */
    } else {
	/* Tcl gives the callback the command's client data by default. */
	reinterpret_cast<Command *>(made)->deleteData = deleteData;
    }
}

/*
 *----------------------------------------------------------------------
 *
 * CopyImport --
 *
 *	Import into toNs what the imported command cmdPtr imports, so that
 *	the copy follows the same command. An import renamed since it was
 *	made has no import of its name and is left out.
 *
 *----------------------------------------------------------------------
 */

static int
CopyImport(Tcl_Interp *interp, Command *cmdPtr, Tcl_Namespace *toNs)
{
    Command *realPtr = static_cast<ImportedCmdData *>(
	    cmdPtr->objClientData)->realCmdPtr;
    Tcl_Command real = reinterpret_cast<Tcl_Command>(realPtr);
    Tcl_Command self = reinterpret_cast<Tcl_Command>(cmdPtr);

    if (std::strcmp(Tcl_GetCommandName(interp, real),
	    Tcl_GetCommandName(interp, self)) != 0) {
	return TCL_OK;
    }
    IvraObjRef pattern(Tcl_NewObj());
    Tcl_GetCommandFullName(interp, real, pattern.get());
    return Tcl_Import(interp, toNs, Tcl_GetString(pattern.get()), 1);
}

/*
 *----------------------------------------------------------------------
 *
 * CopySource --
 *
 *	The namespace the copy commands take variables and commands from
 *	for name, and the object name denotes (or NULL). An object without
 *	a namespace of its own keeps its variables in its record and has no
 *	commands, whatever plain namespace of the same name there is.
 *
 *----------------------------------------------------------------------
 */

static Tcl_Namespace *
CopySource(Tcl_Interp *interp, const char *name, IvraObject **objPtr)
{
    *objPtr = IvraGetObject(interp, name);
    if (*objPtr != nullptr && (*objPtr)->objNamespace == nullptr) {
	return nullptr;
    }
    return Tcl_FindNamespace(interp, name, nullptr, 0);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraNamespaceCopycmdsCmd --
 *
 *	::ivra::namespace_copycmds fromNs toNs: copy the commands of fromNs
 *	into toNs. Objects (child objects) are neither copied nor
 *	overwritten; the object copy handler copies them itself.
 *
 *----------------------------------------------------------------------
 */

int
IvraNamespaceCopycmdsCmd(ClientData, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    if (objc != 3) {
	return IvraObjErrArgCnt(interp, nullptr,
		"namespace_copycmds fromNs toNs");
    }
    IvraObject *fromObj;
    Tcl_Namespace *fromNs = CopySource(interp, Tcl_GetString(objv[1]),
	    &fromObj);
    if (fromNs == nullptr) {
	return TCL_OK;
    }
    Tcl_Namespace *toNs = Tcl_FindNamespace(interp, Tcl_GetString(objv[2]),
	    nullptr, 0);
    if (toNs == nullptr) {
	return IvraVarErrMsg(interp, "CopyCmds: Destination namespace ",
		Tcl_GetString(objv[2]), " does not exist",
		static_cast<char *>(nullptr));
    }
    if (fromNs == toNs) {
	return TCL_OK;			/* replacing would delete them all */
    }

    Tcl_Obj *names = Tcl_NewListObj(0, nullptr);
    IvraObjRef namesRef(names);
    Tcl_HashSearch search;
    Tcl_HashTable *table = &reinterpret_cast<Namespace *>(fromNs)->cmdTable;
    for (Tcl_HashEntry *h = Tcl_FirstHashEntry(table, &search); h != nullptr;
	    h = Tcl_NextHashEntry(&search)) {
	Tcl_ListObjAppendElement(nullptr, names,
		Tcl_NewStringObj(static_cast<const char *>(
			Tcl_GetHashKey(table, h)), -1));
    }

    int count;
    Tcl_Obj **elems;
    Tcl_ListObjGetElements(nullptr, names, &count, &elems);
    for (int i = 0; i < count; i++) {
	const char *name = Tcl_GetString(elems[i]);
	IvraObjRef newName(QualifiedName(toNs, name));
	IvraObjRef oldName(QualifiedName(fromNs, name));

	Tcl_Command existing = Tcl_FindCommand(interp,
		Tcl_GetString(newName.get()), nullptr, TCL_GLOBAL_ONLY);
	if (existing != nullptr) {
	    if (IvraObjectOfCommand(existing, IVRA_CMD_IMPORTS) != nullptr) {
		continue;
	    }
	    Tcl_DeleteCommandFromToken(interp, existing);
	}
	Tcl_Command old = Tcl_FindCommand(interp,
		Tcl_GetString(oldName.get()), nullptr, TCL_GLOBAL_ONLY);
	if (old == nullptr) {
	    Tcl_AppendResult(interp, "can't copy ", " \"",
		    Tcl_GetString(oldName.get()),
		    "\": command doesn't exist", static_cast<char *>(nullptr));
	    return TCL_ERROR;
	}
	if (IvraObjectOfCommand(old, IVRA_CMD_IMPORTS) != nullptr) {
	    continue;
	}
	int code = TCL_OK;
	Proc *procPtr;
	if (TclGetOriginalCommand(old) != nullptr) {
	    code = CopyImport(interp, reinterpret_cast<Command *>(old), toNs);
	} else if ((procPtr = TclIsProc(reinterpret_cast<Command *>(old)))) {
	    code = CopyProcedure(interp, fromNs, toNs, procPtr, oldName.get(),
		    elems[i]);
	} else {
	    CopyCompiledCommand(interp, reinterpret_cast<Command *>(old),
		    newName.get());
	}
	if (code != TCL_OK) {
	    return code;
	}
    }
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * SnapshotVariables --
 *
 *	Append to the list snapshot one item per defined scalar ({name
 *	value}) and per defined scalar array element ({name element value})
 *	of table. Links and undefined variables are left out. Values are read
 *	from the records: copying is no use of the source, so its read
 *	traces do not fire.
 *
 *----------------------------------------------------------------------
 */

static inline Var *
VarOfEntry(Tcl_HashEntry *h)
{
    return reinterpret_cast<Var *>(
	    reinterpret_cast<char *>(h) - offsetof(VarInHash, entry));
}

static void
SnapshotVariables(TclVarHashTable *table, Tcl_Obj *snapshot)
{
    Tcl_HashSearch search;

    for (Tcl_HashEntry *h = Tcl_FirstHashEntry(&table->table, &search);
	    h != nullptr; h = Tcl_NextHashEntry(&search)) {
	Var *varPtr = VarOfEntry(h);
	Tcl_Obj *name = h->key.objPtr;
	if (TclIsVarLink(varPtr) || TclIsVarUndefined(varPtr)) {
	    continue;
	}
	if (TclIsVarScalar(varPtr)) {
	    Tcl_Obj *item[2] = {name, varPtr->value.objPtr};
	    Tcl_ListObjAppendElement(nullptr, snapshot, Tcl_NewListObj(2, item));
	    continue;
	}
	if (!TclIsVarArray(varPtr) || varPtr->value.tablePtr == nullptr) {
	    continue;
	}
	Tcl_HashSearch elemSearch;
	for (Tcl_HashEntry *e = Tcl_FirstHashEntry(
		&varPtr->value.tablePtr->table, &elemSearch);
		e != nullptr; e = Tcl_NextHashEntry(&elemSearch)) {
	    Var *elemPtr = VarOfEntry(e);
	    if (!TclIsVarScalar(elemPtr) || TclIsVarUndefined(elemPtr)
		    || TclIsVarLink(elemPtr)) {
		continue;
	    }
	    Tcl_Obj *item[3] = {name, e->key.objPtr, elemPtr->value.objPtr};
	    Tcl_ListObjAppendElement(nullptr, snapshot, Tcl_NewListObj(3, item));
	}
    }
}

/*
 *----------------------------------------------------------------------
 *
 * CopyOneVariable --
 *
 *	Copy one snapshot item to the destination: through the destination
 *	object's set method when the source is an object, else by setting
 *	the namespace variable directly.
 *
 *----------------------------------------------------------------------
 */

static int
CopyOneVariable(Tcl_Interp *interp, Tcl_Obj *item, Tcl_Obj *destName,
	int viaObject)
{
    int n;
    Tcl_Obj **parts;
    Tcl_ListObjGetElements(nullptr, item, &n, &parts);
    Tcl_Obj *value = parts[n - 1];

    if (viaObject) {
	Tcl_Obj *varName = parts[0];
	if (n == 3) {
	    varName = Tcl_DuplicateObj(parts[0]);
	    Tcl_AppendToObj(varName, "(", 1);
	    Tcl_AppendObjToObj(varName, parts[1]);
	    Tcl_AppendToObj(varName, ")", 1);
	}
	IvraObjRef varNameRef(varName);
	Tcl_Obj *words[4] = {destName, Tcl_NewStringObj("set", 3), varName,
		value};
	IvraObjRef setRef(words[1]);
	return Tcl_EvalObjv(interp, 4, words, TCL_EVAL_GLOBAL);
    }
    Tcl_Obj *full = Tcl_DuplicateObj(destName);
    IvraObjRef fullRef(full);
    Tcl_AppendToObj(full, "::", 2);
    Tcl_AppendObjToObj(full, parts[0]);
    if (Tcl_ObjSetVar2(interp, full, n == 3 ? parts[1] : nullptr, value,
	    TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG) == nullptr) {
	return TCL_ERROR;
    }
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraNamespaceCopyvarsCmd --
 *
 *	::ivra::namespace_copyvars fromNs toNs: copy the variables of a
 *	namespace, or of an object without namespace, to toNs. Stops at the
 *	first copy that fails and reports that failure; what was copied
 *	before stays.
 *
 * Results:
 *	The result of the last copy step.
 *
 *----------------------------------------------------------------------
 */

int
IvraNamespaceCopyvarsCmd(ClientData, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    if (objc != 3) {
	return IvraObjErrArgCnt(interp, nullptr,
		"namespace_copyvars fromNs toNs");
    }
    const char *fromText = Tcl_GetString(objv[1]);
    const char *toText = Tcl_GetString(objv[2]);
    TclVarHashTable *table;
    Tcl_Obj *destName;
    int viaObject;

    IvraObject *fromObj;
    Tcl_Namespace *fromNs = CopySource(interp, fromText, &fromObj);
    if (fromNs != nullptr) {
	Tcl_Namespace *toNs = Tcl_FindNamespace(interp, toText, nullptr, 0);
	if (toNs == nullptr) {
	    return IvraVarErrMsg(interp, "CopyVars: Destination namespace ",
		    toText, " does not exist", static_cast<char *>(nullptr));
	}
	table = &reinterpret_cast<Namespace *>(fromNs)->varTable;
	destName = Tcl_NewStringObj(toNs->fullName, -1);
	viaObject = IvraGetObject(interp, fromNs->fullName) != nullptr;
    } else {
	IvraObject *from = fromObj;
	if (from == nullptr) {
	    return IvraVarErrMsg(interp, "CopyVars: Origin object/namespace ",
		    fromText, " does not exist", static_cast<char *>(nullptr));
	}
	IvraObject *to = IvraGetObject(interp, toText);
	if (to == nullptr) {
	    return IvraVarErrMsg(interp,
		    "CopyVars: Destination object/namespace ", toText,
		    " does not exist", static_cast<char *>(nullptr));
	}
	table = from->privateVarTable;
	destName = Tcl_DuplicateObj(to->nameObj);
	viaObject = 1;
    }
    IvraObjRef destRef(destName);
    IvraObjRef snapshot(Tcl_NewListObj(0, nullptr));
    if (table != nullptr) {
	SnapshotVariables(table, snapshot.get());
    }

    int count;
    Tcl_Obj **items;
    Tcl_ListObjGetElements(nullptr, snapshot.get(), &count, &items);
    for (int i = 0; i < count; i++) {
	int code = CopyOneVariable(interp, items[i], destName, viaObject);
	if (code != TCL_OK) {
	    return code;
	}
    }
    return TCL_OK;
}
