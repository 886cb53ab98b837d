/*
 * ivraSdbm.cpp --
 *
 *	The class Storage=Sdbm (package "ivra::store::sdbm"): instances keep
 *	string pairs persistently in a page-file database. An instance's
 *	client data is its open database record, or null while closed.
 *
 *	A key or value is stored as the bytes of the Tcl string (its internal
 *	UTF-8 form) followed by one zero byte, exactly as written in the
 *	files and hashed; reading drops that last byte again.
 *
 *	An instance destroyed (its command deleted) while a database is open
 *	closes it: a command delete trace, registered by open and removed by
 *	close, owns that duty, so no descriptor outlives the object.
 */

#include "ivra.h"
#include "pageDb.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

namespace {

/* The open database of an instance. */
struct SdbmRecord {
    int flags;			/* open flags of the database */
    PageDb *db;
    IvraObject *object;		/* owner ... */
    Tcl_Command token;		/* ... and its command, for the delete trace */
};

#ifdef IVRA_USE_MALLOC
SdbmRecord *AllocRecord() { return static_cast<SdbmRecord *>(malloc(sizeof(SdbmRecord))); }
void FreeRecord(SdbmRecord *rec) { free(rec); }
#else
SdbmRecord *AllocRecord() { return reinterpret_cast<SdbmRecord *>(ckalloc(sizeof(SdbmRecord))); }
void FreeRecord(SdbmRecord *rec) { ckfree(reinterpret_cast<char *>(rec)); }
#endif

/* What each method accepts: words after the method name, and its usage. */
struct MethodSpec {
    const char *name;
    int minArgs;
    int maxArgs;
    const char *usage;
    bool needsOpen;
};

constexpr MethodSpec OPEN_SPEC = {"open", 1, 1, "open filename", false};
constexpr MethodSpec CLOSE_SPEC = {"close", 0, 0, "close", true};
constexpr MethodSpec SET_SPEC = {"set", 1, 2, "set key ?value?", true};
constexpr MethodSpec EXISTS_SPEC = {"exists", 1, 1, "exists variable", true};
constexpr MethodSpec NAMES_SPEC = {"names", 0, 0, "names", true};
constexpr MethodSpec UNSET_SPEC = {"unset", 1, 1, "unset key", true};
constexpr MethodSpec FIRSTKEY_SPEC = {"firstkey", 0, 0, "firstkey", true};
constexpr MethodSpec NEXTKEY_SPEC = {"nextkey", 0, 0, "nextkey", true};

/*
 * BeginMethod --
 *	The checks every method makes first, in order: a receiver, the word
 *	count, and (except open) an open database. On success *recPtr is the
 *	instance's record (null for open on a closed instance).
 */
int
BeginMethod(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
	const MethodSpec &spec, SdbmRecord **recPtr)
{
    IvraObject *obj = static_cast<IvraObject *>(cd);
    if (obj == nullptr) {
	return IvraObjErrType(interp, objv[0], "Object");
    }
    if (objc - 1 < spec.minArgs || objc - 1 > spec.maxArgs) {
	return IvraObjErrArgCnt(interp, obj->nameObj, spec.usage);
    }
    *recPtr = static_cast<SdbmRecord *>(IvraGetObjClientData(obj));
    if (spec.needsOpen && *recPtr == nullptr) {
	return IvraVarErrMsg(interp, "Called ", spec.name, " on '",
		Tcl_GetString(obj->nameObj), "', but database was not opened yet.",
		(char *) nullptr);
    }
    return TCL_OK;
}

/* KeyItem -- a Tcl value as stored: its bytes and the terminating zero. */
PageDbItem
KeyItem(Tcl_Obj *value)
{
    int length;
    const char *bytes = Tcl_GetStringFromObj(value, &length);
    return {bytes, length + 1};
}

/* StoredText -- stored bytes back as a Tcl value, without the last byte. */
Tcl_Obj *
StoredText(PageDbItem item)
{
    return Tcl_NewStringObj(item.dptr, item.dsize > 0 ? item.dsize - 1 : 0);
}

/*
 * CloseRecord --
 *	Close an instance's database and free its record; the instance's
 *	client data is cleared when the instance is still there to hold it.
 */
void
CloseRecord(SdbmRecord *rec, bool objectAlive)
{
    PageDbClose(rec->db);
    if (objectAlive && IvraGetObjClientData(rec->object) == rec) {
	IvraSetObjClientData(rec->object, nullptr);
    }
    FreeRecord(rec);
}

/*
 * InstanceDeleted --
 *	Delete trace of an open instance's command. The object record is
 *	alive as long as its command still carries the record's delete
 *	callback (it runs after this trace, and may send destroy, whose
 *	methods must then find the instance closed); a record already torn
 *	down at shutdown has cleared that callback and is not touched.
 */
void
InstanceDeleted(ClientData cd, Tcl_Interp *, const char *, const char *, int)
{
    SdbmRecord *rec = static_cast<SdbmRecord *>(cd);
    Tcl_CmdInfo info;
    bool alive = Tcl_GetCommandInfoFromToken(rec->token, &info)
	    && info.deleteProc != nullptr && info.objClientData == rec->object;
    CloseRecord(rec, alive);
}

/*
 * WatchInstance --
 *	Add (watch) or remove the delete trace of an instance's command,
 *	found under its current name, which may differ from the name at open.
 */
void
WatchInstance(Tcl_Interp *interp, SdbmRecord *rec, bool watch)
{
    if (rec->token == nullptr) {
	return;			/* the command is already going away */
    }
    Tcl_Obj *name = Tcl_NewObj();
    Tcl_IncrRefCount(name);
    Tcl_GetCommandFullName(interp, rec->token, name);
    if (watch) {
	Tcl_TraceCommand(interp, Tcl_GetString(name), TCL_TRACE_DELETE,
		InstanceDeleted, rec);
    } else {
	Tcl_UntraceCommand(interp, Tcl_GetString(name), TCL_TRACE_DELETE,
		InstanceDeleted, rec);
    }
    Tcl_DecrRefCount(name);
}

/*
 *----------------------------------------------------------------------
 * The instance methods.
 *----------------------------------------------------------------------
 */

int
SdbmOpen(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    SdbmRecord *rec = nullptr;
    if (BeginMethod(cd, interp, objc, objv, OPEN_SPEC, &rec) != TCL_OK) {
	return TCL_ERROR;
    }
    IvraObject *obj = static_cast<IvraObject *>(cd);
    if (rec != nullptr) {
	return IvraVarErrMsg(interp, "Called open on '", Tcl_GetString(obj->nameObj),
		"', but open database was not closed before.", (char *) nullptr);
    }
    rec = AllocRecord();
    rec->flags = O_RDWR | O_CREAT;
    rec->object = obj;
    rec->token = obj->cmdToken;
    rec->db = PageDbOpen(Tcl_GetString(objv[1]), rec->flags, 0644);
    if (rec->db == nullptr) {
	FreeRecord(rec);
	return IvraVarErrMsg(interp, "Open on '", Tcl_GetString(obj->nameObj),
		"' failed with '", Tcl_GetString(objv[1]), "'.", (char *) nullptr);
    }
    IvraSetObjClientData(obj, rec);
    WatchInstance(interp, rec, true);
    Tcl_ResetResult(interp);
    return TCL_OK;
}

int
SdbmClose(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    SdbmRecord *rec = nullptr;
    if (BeginMethod(cd, interp, objc, objv, CLOSE_SPEC, &rec) != TCL_OK) {
	return TCL_ERROR;
    }
    WatchInstance(interp, rec, false);
    CloseRecord(rec, true);
    Tcl_ResetResult(interp);
    return TCL_OK;
}

int
SdbmSet(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    SdbmRecord *rec = nullptr;
    if (BeginMethod(cd, interp, objc, objv, SET_SPEC, &rec) != TCL_OK) {
	return TCL_ERROR;
    }
    PageDbItem key = KeyItem(objv[1]);
    if (objc == 2) {
	PageDbItem value = PageDbFetch(rec->db, key);
	if (value.dptr == nullptr) {
	    return IvraVarErrMsg(interp, "no such variable '", key.dptr, "'",
		    (char *) nullptr);
	}
	Tcl_SetObjResult(interp, StoredText(value));
	return TCL_OK;
    }
    if (PageDbStore(rec->db, key, KeyItem(objv[2]), PAGEDB_REPLACE) != 0) {
	return IvraVarErrMsg(interp, "set of variable '", key.dptr, "' failed.",
		(char *) nullptr);
    }
    Tcl_SetObjResult(interp, objv[2]);
    return TCL_OK;
}

int
SdbmExists(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    SdbmRecord *rec = nullptr;
    if (BeginMethod(cd, interp, objc, objv, EXISTS_SPEC, &rec) != TCL_OK) {
	return TCL_ERROR;
    }
    bool found = PageDbFetch(rec->db, KeyItem(objv[1])).dptr != nullptr;
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(found));
    return TCL_OK;
}

int
SdbmNames(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    SdbmRecord *rec = nullptr;
    if (BeginMethod(cd, interp, objc, objv, NAMES_SPEC, &rec) != TCL_OK) {
	return TCL_ERROR;
    }
    Tcl_Obj *list = Tcl_NewObj();
    for (PageDbItem key = PageDbFirstKey(rec->db); key.dptr != nullptr;
	    key = PageDbNextKey(rec->db)) {
	Tcl_ListObjAppendElement(nullptr, list, StoredText(key));
    }
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

int
SdbmUnset(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    SdbmRecord *rec = nullptr;
    if (BeginMethod(cd, interp, objc, objv, UNSET_SPEC, &rec) != TCL_OK) {
	return TCL_ERROR;
    }
    PageDbItem key = KeyItem(objv[1]);
    if (PageDbDelete(rec->db, key) != 0) {
	return IvraVarErrMsg(interp, "Tried to unset '", key.dptr,
		"' but key does not exist.", (char *) nullptr);
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/* SetKeyResult -- one iteration step's key text, up to its zero byte. */
void
SetKeyResult(Tcl_Interp *interp, PageDbItem key)
{
    Tcl_ResetResult(interp);
    if (key.dptr != nullptr) {
	const void *nul = memchr(key.dptr, '\0', key.dsize);
	int length = nul ? static_cast<int>(static_cast<const char *>(nul) - key.dptr)
		: key.dsize;
	Tcl_SetObjResult(interp, Tcl_NewStringObj(key.dptr, length));
    }
}

int
SdbmFirstKey(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    SdbmRecord *rec = nullptr;
    if (BeginMethod(cd, interp, objc, objv, FIRSTKEY_SPEC, &rec) != TCL_OK) {
	return TCL_ERROR;
    }
    SetKeyResult(interp, PageDbFirstKey(rec->db));
    return TCL_OK;
}

int
SdbmNextKey(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    SdbmRecord *rec = nullptr;
    if (BeginMethod(cd, interp, objc, objv, NEXTKEY_SPEC, &rec) != TCL_OK) {
	return TCL_ERROR;
    }
    SetKeyResult(interp, PageDbNextKey(rec->db));
    return TCL_OK;
}

struct MethodEntry {
    const char *name;
    Tcl_ObjCmdProc *proc;
};

constexpr MethodEntry METHODS[] = {
    {"open", SdbmOpen},
    {"close", SdbmClose},
    {"set", SdbmSet},
    {"exists", SdbmExists},
    {"names", SdbmNames},
    {"unset", SdbmUnset},
    {"firstkey", SdbmFirstKey},
    {"nextkey", SdbmNextKey},
};

} // namespace

/*
 *----------------------------------------------------------------------
 * Ivrasdbm_Init --
 *	Create the class Storage=Sdbm below Storage (package "ivra::store")
 *	and register its compiled methods. The package is provided only
 *	once all of that has worked, so that a failed load does not leave a
 *	package behind that seems present but has no class.
 *----------------------------------------------------------------------
 */

extern "C" DLLEXPORT int
Ivrasdbm_Init(Tcl_Interp *interp)
{
    if (Tcl_InitStubs(interp, "8.1", 0) == nullptr) {
	return TCL_ERROR;
    }
    if (Tcl_PkgRequire(interp, "ivra::store", nullptr, 0) == nullptr) {
	return TCL_ERROR;
    }
    if (Tcl_EvalEx(interp, "Class Storage=Sdbm -superclass Storage", -1,
	    TCL_EVAL_GLOBAL) != TCL_OK) {
	return TCL_ERROR;
    }
    IvraClass *cl = IvraGetClass(interp, "::Storage=Sdbm");
    if (cl == nullptr) {
	return IvraVarErrMsg(interp, "class Storage=Sdbm was not created",
		(char *) nullptr);
    }
    for (const MethodEntry &m : METHODS) {
	IvraAddIMethod(interp, cl, m.name, m.proc, nullptr, nullptr);
    }
    if (Tcl_PkgProvide(interp, "ivra::store::sdbm", "1.0") != TCL_OK) {
	return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(1));
    return TCL_OK;
}
