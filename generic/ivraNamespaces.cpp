/*
 * ivraNamespaces.cpp --
 *
 *	Namespaces of objects and classes. An object namespace holds the
 *	per-object methods, the instance variables and the child objects;
 *	a class namespace under ::ivra::classes holds the instance methods.
 *	Both are marked by their deletion callback, with the record as client
 *	data; the callbacks clear the record's pointer so that a namespace
 *	deleted by a script leaves no dangling pointer behind.
 */

#include "ivraInt.h"

#include <cstring>

/*
 *----------------------------------------------------------------------
 *
 * ObjectNamespaceDeleted, ClassNamespaceDeleted --
 *
 *	Deletion callbacks of object and class namespaces: the record forgets
 *	the namespace, and cached method lookups become stale. The first
 *	also tells object namespaces apart (IvraNamespaceObject).
 *
 *----------------------------------------------------------------------
 */

static void
ObjectNamespaceDeleted(ClientData clientData)
{
    IvraObject *obj = static_cast<IvraObject *>(clientData);
    if (obj != nullptr) {
	obj->objNamespace = nullptr;
    }
    IvraMethodsChanged();
}

static void
ClassNamespaceDeleted(ClientData clientData)
{
    IvraClass *cl = static_cast<IvraClass *>(clientData);
    if (cl != nullptr) {
	cl->classNamespace = nullptr;
    }
    IvraMethodsChanged();
}

/*
 * Every command made in an object or class namespace (by a method
 * definition, Tcl's proc, rename, import, a child object) enters its
 * command table through the table's create procedure: the namespace's
 * table gets one that notes the change first, so cached method lookups
 * are redone.
 */
typedef Tcl_HashEntry *(HashCreateProc)(Tcl_HashTable *tablePtr,
	const char *key, int *newPtr);

static HashCreateProc *
TclStringCreateProc(void)
{
    static HashCreateProc *const proc = [] {
	Tcl_HashTable table;
	Tcl_InitHashTable(&table, TCL_STRING_KEYS);
	HashCreateProc *p = table.createProc;
	Tcl_DeleteHashTable(&table);
	return p;
    }();
    return proc;
}

static Tcl_HashEntry *
CreateMethodEntry(Tcl_HashTable *tablePtr, const char *key, int *newPtr)
{
    IvraMethodsChanged();
    return TclStringCreateProc()(tablePtr, key, newPtr);
}

static void
WatchCommandTable(Tcl_Namespace *nsPtr)
{
    Tcl_HashTable *table = &reinterpret_cast<Namespace *>(nsPtr)->cmdTable;
    if (table->createProc == TclStringCreateProc()) {
	table->createProc = CreateMethodEntry;
    }
    IvraMethodsChanged();
}

/*
 *----------------------------------------------------------------------
 *
 * IvraNamespaceObject --
 *
 *	The object that owns an object namespace (NULL otherwise).
 *
 *----------------------------------------------------------------------
 */

IvraObject *
IvraNamespaceObject(Tcl_Namespace *nsPtr)
{
    if (nsPtr->deleteProc == ObjectNamespaceDeleted) {
	return static_cast<IvraObject *>(nsPtr->clientData);
    }
    return nullptr;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraNamespaceClass --
 *
 *	The class whose method namespace this is (NULL otherwise). A class
 *	being destroyed lets go of its namespace before the namespace goes.
 *
 *----------------------------------------------------------------------
 */

IvraClass *
IvraNamespaceClass(Tcl_Namespace *nsPtr)
{
    if (nsPtr->deleteProc != ClassNamespaceDeleted) {
	return nullptr;
    }
    IvraClass *cl = static_cast<IvraClass *>(nsPtr->clientData);
    return (cl != nullptr && cl->classNamespace == nsPtr) ? cl : nullptr;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraNamespaceConvertible --
 *
 *	Only a plain namespace can become an object's: not one that already
 *	belongs to something, and not one of the system's own.
 *
 *----------------------------------------------------------------------
 */

int
IvraNamespaceConvertible(Tcl_Interp *interp, Tcl_Namespace *nsPtr)
{
    IvraRuntimeState *rs = IvraState(interp);
    if (nsPtr->clientData != nullptr || nsPtr->deleteProc != nullptr
	    || nsPtr == rs->ivraNamespace || nsPtr == rs->classesNamespace
	    || nsPtr == rs->fakeNamespace) {
	Tcl_SetObjResult(interp, Tcl_NewStringObj(
		"Can only convert a plain Tcl namespace into an Ivra namespace",
		-1));
	return 0;
    }
    return 1;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraFreshNamespace --
 *
 *	Finds or creates the namespace of the given full name and marks it for
 *	the record. A namespace that already belongs to something else cannot
 *	be taken over: NULL with a message.
 *
 *----------------------------------------------------------------------
 */

Tcl_Namespace *
IvraFreshNamespace(Tcl_Interp *interp, IvraObject *owner, const char *fullName,
	int isClassNs)
{
    Tcl_NamespaceDeleteProc *marker = isClassNs ? ClassNamespaceDeleted
	    : ObjectNamespaceDeleted;
    Tcl_Namespace *nsPtr = Tcl_FindNamespace(interp, fullName, nullptr,
	    TCL_GLOBAL_ONLY);

    if (nsPtr == nullptr) {
	nsPtr = Tcl_CreateNamespace(interp, fullName, owner, marker);
	if (nsPtr != nullptr) {
	    WatchCommandTable(nsPtr);
	}
	return nsPtr;
    }
    if (!IvraNamespaceConvertible(interp, nsPtr)) {
	return nullptr;
    }
    nsPtr->clientData = owner;
    nsPtr->deleteProc = marker;
    WatchCommandTable(nsPtr);
    return nsPtr;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraMoveVarTable --
 *
 *	Hands every variable of one table over to another that has no table
 *	of its own (never initialised, or deleted); the first is left without
 *	one. Tcl's variable records embed their hash entries, so variables
 *	cannot be moved one by one: the whole table moves and its entries are
 *	pointed at the new place. Links, traces and pending waits on the
 *	variables stay valid.
 *
 *----------------------------------------------------------------------
 */

void
IvraMoveVarTable(TclVarHashTable *from, TclVarHashTable *to, Namespace *nsPtr)
{
    Tcl_HashTable *dst = &to->table;
    *dst = from->table;
    if (from->table.buckets == from->table.staticBuckets) {
	dst->buckets = dst->staticBuckets;
    }
    Tcl_HashSearch search;
    for (Tcl_HashEntry *h = Tcl_FirstHashEntry(dst, &search); h != nullptr;
	    h = Tcl_NextHashEntry(&search)) {
	h->tablePtr = dst;
    }
    to->nsPtr = nsPtr;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraReleaseActivation --
 *
 *	Ends one use of the namespace by a frame; the last use of a namespace
 *	deleted meanwhile deletes it, as popping Tcl's own frames does.
 *
 *----------------------------------------------------------------------
 */

void
IvraReleaseActivation(Namespace *nsPtr)
{
    assert(nsPtr->activationCount > 0);
    if (--nsPtr->activationCount <= 0 && (nsPtr->flags & NS_DYING)) {
	Tcl_DeleteNamespace(reinterpret_cast<Tcl_Namespace *>(nsPtr));
    }
}

/*
 *----------------------------------------------------------------------
 *
 * MovePrivateVariables --
 *
 *	The object's private variables become those of its new namespace.
 *
 *----------------------------------------------------------------------
 */

static void
MovePrivateVariables(IvraObject *obj, Namespace *nsPtr)
{
    Tcl_DeleteHashTable(&nsPtr->varTable.table);	/* empty */
    IvraMoveVarTable(obj->privateVarTable, &nsPtr->varTable, nsPtr);
    ckfree(obj->privateVarTable);
    obj->privateVarTable = nullptr;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraMakeObjNamespace --
 *
 *	Gives the object its namespace if it has none; its private variables
 *	move there. A plain namespace of the object's name that already holds
 *	variables of its own cannot be merged with them, and an object being
 *	destroyed gets none: TCL_ERROR.
 *
 *----------------------------------------------------------------------
 */

int
IvraMakeObjNamespace(Tcl_Interp *interp, IvraObject *obj)
{
    if (obj->objNamespace != nullptr) {
	return TCL_OK;
    }
    if (obj->liveInterp == nullptr) {
	/* Its release has deleted the namespace or would leave a new one. */
	return IvraDestroyedError(interp, "make a namespace", obj->nameObj,
		"is being destroyed");
    }
    const char *name = IvraObjName(obj);
    if (obj->privateVarTable != nullptr
	    && obj->privateVarTable->table.numEntries > 0) {
	Namespace *existing = reinterpret_cast<Namespace *>(
		Tcl_FindNamespace(interp, name, nullptr, TCL_GLOBAL_ONLY));
	if (existing != nullptr && existing->varTable.table.numEntries > 0) {
	    Tcl_SetObjResult(interp, Tcl_NewStringObj(
		    "Can't copy varTable variable to new namespace", -1));
	    return TCL_ERROR;
	}
    }
    Tcl_Namespace *nsPtr = IvraFreshNamespace(interp, obj, name, 0);
    if (nsPtr == nullptr) {
	return TCL_ERROR;
    }
    obj->objNamespace = nsPtr;
    if (obj->privateVarTable != nullptr) {
	if (obj->privateVarTable->table.numEntries > 0) {
	    MovePrivateVariables(obj, reinterpret_cast<Namespace *>(nsPtr));
	} else {
	    Tcl_DeleteHashTable(&obj->privateVarTable->table);
	    ckfree(obj->privateVarTable);
	    obj->privateVarTable = nullptr;
	}
    }
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraDeleteMarkedNamespace --
 *
 *	Deletes an object or class namespace. Its marker no longer points at
 *	the record, so a deletion that Tcl defers until the frames running in
 *	it are gone does not call back into a released record.
 *
 *----------------------------------------------------------------------
 */

void
IvraDeleteMarkedNamespace(Tcl_Namespace *nsPtr)
{
    nsPtr->clientData = nullptr;
    Tcl_DeleteNamespace(nsPtr);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraRequireNamespaceMethod --
 *
 *	requireNamespace: the object gets a namespace of its own (its
 *	variables move there); nothing changes for one that has it.
 *
 *----------------------------------------------------------------------
 */

int
IvraRequireNamespaceMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraObject *obj = IvraMethodObject(interp, cd, objc, objv, 1, 1,
	    "requireNamespace");
    if (obj == nullptr) {
	return TCL_ERROR;
    }
    return IvraMakeObjNamespace(interp, obj);
}
