/*
 * ivraRecords.cpp --
 *
 *	Object and class records: allocation, reference counting, the Tcl
 *	value type "IvraObject" that caches a record, lookup by name, the
 *	optional records and the class lists.
 */

#include "ivraInt.h"

#include <cstdlib>
#include <cstring>

/*
 *----------------------------------------------------------------------
 *
 * IvraAlloc, IvraFree --
 *
 *	Zero-filled records from Tcl's allocator; from malloc in the sanitizer
 *	build so that AddressSanitizer sees every use after free.
 *
 *----------------------------------------------------------------------
 */

void *
IvraAlloc(size_t size)
{
#ifdef IVRA_USE_MALLOC
    void *ptr = std::calloc(1, size);
    if (ptr == nullptr) {
	Tcl_Panic("ivra: out of memory");
    }
    return ptr;
#else
    void *ptr = ckalloc(size);
    std::memset(ptr, 0, size);
    return ptr;
#endif
}

void
IvraFree(void *ptr)
{
#ifdef IVRA_USE_MALLOC
    std::free(ptr);
#else
    ckfree(ptr);
#endif
}

/*
 *----------------------------------------------------------------------
 *
 * IvraPoolDrain --
 *
 *	Frees the records a pool keeps (ivraInt.h), with the state.
 *
 *----------------------------------------------------------------------
 */

void
IvraPoolDrain(IvraRecordPool *pool)
{
    while (pool->kept != nullptr) {
	void *ptr = pool->kept;
#ifdef IVRA_USE_MALLOC
	ASAN_UNPOISON_MEMORY_REGION(ptr, pool->size);
#endif
	pool->kept = *static_cast<void **>(ptr);
	IvraFree(ptr);
    }
    pool->count = 0;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraFreeRecordMemory --
 *
 *	The last reference to a record went (IvraReleaseObject). Only the
 *	memory goes here; destruction releases the contents. The name of a
 *	deleted record stays with the memory, as a plain string, so that its
 *	holders can still report it.
 *
 *----------------------------------------------------------------------
 */

void
IvraFreeRecordMemory(IvraObject *obj)
{
    if (obj->flags & OBJ_DELETED) {
	Tcl_DecrRefCount(obj->nameObj);
    }
    IvraFree(obj);
}

/*
 * The value type. Its internal representation is the record pointer in
 * otherValuePtr; every typed value holds one record reference.
 */
static void FreeObjectRep(Tcl_Obj *objPtr);
static void DupObjectRep(Tcl_Obj *src, Tcl_Obj *dup);
static void UpdateObjectString(Tcl_Obj *objPtr);
static int SetObjectFromAny(Tcl_Interp *interp, Tcl_Obj *objPtr);

const Tcl_ObjType ivraObjectType = {
    "IvraObject", FreeObjectRep, DupObjectRep, UpdateObjectString,
    SetObjectFromAny
};

static inline IvraObject *
RepOf(Tcl_Obj *objPtr)
{
    return static_cast<IvraObject *>(objPtr->internalRep.otherValuePtr);
}

/*
 *----------------------------------------------------------------------
 *
 * FreeObjectRep, DupObjectRep --
 *
 *	The value type's reference handling: each typed value holds one
 *	reference on its record.
 *
 *----------------------------------------------------------------------
 */

static void
FreeObjectRep(Tcl_Obj *objPtr)
{
    IvraObject *obj = RepOf(objPtr);
    if (obj != nullptr) {
	IvraReleaseObject(obj);
    }
    objPtr->internalRep.otherValuePtr = nullptr;
    objPtr->typePtr = nullptr;
}

static void
DupObjectRep(Tcl_Obj *src, Tcl_Obj *dup)
{
    IvraObject *obj = RepOf(src);
    if (obj != nullptr) {
	IvraRetainObject(obj);
    }
    dup->internalRep.otherValuePtr = obj;
    dup->typePtr = &ivraObjectType;
}

/*
 *----------------------------------------------------------------------
 *
 * UpdateObjectString --
 *
 *	The string is the command's current full name; a value of an object
 *	whose destruction has begun lets go of it and becomes empty.
 *
 *----------------------------------------------------------------------
 */

static void
UpdateObjectString(Tcl_Obj *objPtr)
{
    IvraObject *obj = RepOf(objPtr);
    Command *cmdPtr = obj ? reinterpret_cast<Command *>(obj->cmdToken)
	    : nullptr;

    if (obj == nullptr || (obj->flags & (OBJ_DESTROY_SENT | OBJ_DELETED))
	    || cmdPtr == nullptr || cmdPtr->hPtr == nullptr
	    || cmdPtr->cmdEpoch != 0) {
	FreeObjectRep(objPtr);
	objPtr->bytes = static_cast<char *>(ckalloc(1));
	objPtr->bytes[0] = '\0';
	objPtr->length = 0;
	return;
    }

    const char *nsName = cmdPtr->nsPtr->fullName;
    const char *tail = static_cast<const char *>(
	    Tcl_GetHashKey(cmdPtr->hPtr->tablePtr, cmdPtr->hPtr));
    int nsGlobal = (cmdPtr->nsPtr->parentPtr == nullptr);
    size_t nsLen = nsGlobal ? 0 : std::strlen(nsName);
    size_t tailLen = std::strlen(tail);
    size_t len = nsLen + 2 + tailLen;

    objPtr->bytes = static_cast<char *>(ckalloc(len + 1));
    std::memcpy(objPtr->bytes, nsName, nsLen);
    std::memcpy(objPtr->bytes + nsLen, "::", 2);
    std::memcpy(objPtr->bytes + nsLen + 2, tail, tailLen + 1);
    objPtr->length = static_cast<int>(len);
}

/*
 *----------------------------------------------------------------------
 *
 * SetObjectFromAny --
 *
 *	Looks the value's string up as an object command; without an
 *	interpreter nothing can be looked up.
 *
 *----------------------------------------------------------------------
 */

static int
SetObjectFromAny(Tcl_Interp *interp, Tcl_Obj *objPtr)
{
    if (interp == nullptr) {
	return TCL_ERROR;
    }
    IvraObject *obj = IvraGetObject(interp, Tcl_GetString(objPtr));
    if (obj == nullptr) {
	return TCL_ERROR;
    }
    IvraCacheObjectInValue(objPtr, obj);
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraCacheObjectInValue --
 *
 *	Makes the value (whose string names the object) refer to the record.
 *
 *----------------------------------------------------------------------
 */

void
IvraCacheObjectInValue(Tcl_Obj *objPtr, IvraObject *obj)
{
    (void) Tcl_GetString(objPtr);	/* the name outlives the old rep */
    IvraRetainObject(obj);		/* before freeing: may be the same */
    TclFreeIntRep(objPtr);
    objPtr->internalRep.otherValuePtr = obj;
    objPtr->typePtr = &ivraObjectType;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraNewNameObj --
 *
 *	The name value of a new record: a typed value with the given string
 *	that holds one record reference.
 *
 *----------------------------------------------------------------------
 */

Tcl_Obj *
IvraNewNameObj(IvraObject *obj, const char *fullName)
{
    Tcl_Obj *nameObj = Tcl_NewStringObj(fullName, -1);
    IvraRetainObject(obj);
    nameObj->internalRep.otherValuePtr = obj;
    nameObj->typePtr = &ivraObjectType;
    return nameObj;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraGetObject --
 *
 *	The object a command name denotes, following imports; NULL for other
 *	commands. Never touches the interpreter result.
 *
 *----------------------------------------------------------------------
 */

IvraObject *
IvraGetObject(Tcl_Interp *interp, const char *name)
{
    Tcl_Command cmd = Tcl_FindCommand(interp, name, nullptr, 0);
    return cmd ? IvraObjectOfCommand(cmd, IVRA_CMD_IMPORTS) : nullptr;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraGetClass --
 *
 *	The class of that name, or NULL.
 *
 *----------------------------------------------------------------------
 */

IvraClass *
IvraGetClass(Tcl_Interp *interp, const char *name)
{
    IvraObject *obj = IvraGetObject(interp, name);
    return obj ? IvraIsClass(interp, obj) : nullptr;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraIsClass --
 *
 *	The client data as a class record when it is one, else NULL.
 *
 *----------------------------------------------------------------------
 */

IvraClass *
IvraIsClass(Tcl_Interp *, ClientData clientData)
{
    IvraObject *obj = static_cast<IvraObject *>(clientData);
    if (obj != nullptr && (obj->flags & OBJ_IS_CLASS)) {
	return reinterpret_cast<IvraClass *>(obj);
    }
    return nullptr;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraRequireObjectOpt, IvraRequireClassOpt --
 *
 *	Allocate the rarely used part of a record on first need, zeroed.
 *
 *----------------------------------------------------------------------
 */

void
IvraRequireObjectOpt(IvraObject *obj)
{
    if (obj->extras == nullptr) {
	obj->extras = static_cast<IvraObjectOpt *>(
		IvraAlloc(sizeof(IvraObjectOpt)));
    }
}

void
IvraRequireClassOpt(IvraClass *cl)
{
    if (cl->extras == nullptr) {
	cl->extras = static_cast<IvraClassOpt *>(
		IvraAlloc(sizeof(IvraClassOpt)));
    }
}

/*
 *----------------------------------------------------------------------
 *
 * IvraAddClass --
 *
 *	Appends a node for the class at the tail of the list.
 *
 *----------------------------------------------------------------------
 */

IvraClasses *
IvraAddClass(IvraClasses **listPtr, IvraClass *cl)
{
    IvraClasses *node = static_cast<IvraClasses *>(
	    IvraAlloc(sizeof(IvraClasses)));
    node->cls = cl;
    while (*listPtr != nullptr) {
	listPtr = &(*listPtr)->next;
    }
    *listPtr = node;
    return node;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraClassesContain --
 *
 *	Whether the list holds a node for the class.
 *
 *----------------------------------------------------------------------
 */

int
IvraClassesContain(IvraClasses *list, IvraClass *cl)
{
    for (; list != nullptr; list = list->next) {
	if (list->cls == cl) {
	    return 1;
	}
    }
    return 0;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraRemoveClasses --
 *
 *	Frees a class list; returns NULL for the caller to store.
 *
 *----------------------------------------------------------------------
 */

IvraClasses *
IvraRemoveClasses(IvraClasses *list)
{
    while (list != nullptr) {
	IvraClasses *next = list->next;
	IvraFree(list);
	list = next;
    }
    return nullptr;
}
