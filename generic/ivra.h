/*
 * ivra.h --
 *
 *	Public interface of the Ivra object system (package "Ivra" 1.0):
 *	the object and class records as native extensions see them and the
 *	functions the core library exports by name.
 *
 *	An extension binds in one of two ways. Built with USE_IVRA_STUBS
 *	(and USE_TCL_STUBS), it calls Ivra_InitStubs(interp, "1.0", 0) after
 *	Tcl_InitStubs, links the stub library libivrastub1.0.a and reaches
 *	every function through the stub table the package hands over; this
 *	is what "pkg-config --cflags --libs ivra" and find_package(Ivra) set
 *	up. Built without it, the extension links the core library and, once
 *	the package is required (Ivra_InitStubs then does just that), calls
 *	the functions by name.
 */

#ifndef IVRA_H_INCLUDED
#define IVRA_H_INCLUDED

#include <tcl.h>

#if defined(__GNUC__)
#  define IVRA_EXPORT __attribute__((visibility("default")))
#else
#  define IVRA_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Records owned by other parts of the core and only passed around here.
 */
struct IvraCmdList;		/* ordered list of command references */
struct IvraAssertionStore;	/* invariants and pre/post conditions */
struct IvraFilterStack;		/* one node per dispatch in a filter chain */
struct IvraMixinStack;		/* one node per dispatch that searched mixins */
struct TclVarHashTable;		/* Tcl's variable table (tclInt.h) */

struct IvraClass;

/*
 * Flag bits of IvraObject.flags.
 */
#define OBJ_DESTROY_SENT	0x01
#define OBJ_INITIALIZED		0x02
#define OBJ_MIXINS_COMPUTED	0x04
#define OBJ_HAS_MIXINS		0x08
#define OBJ_FILTERS_COMPUTED	0x10
#define OBJ_HAS_FILTERS		0x20
#define OBJ_IS_CLASS		0x40
#define OBJ_DELETED		0x80

/*
 * Completion code of a guard or assertion condition that does not hold.
 * It never leaves the core.
 */
#define IVRA_CONDITION_FALSE	6

/*
 * Optional per-object data, created on demand (IvraRequireObjectOpt).
 */
typedef struct IvraObjectOpt {
    struct IvraAssertionStore *assertionStore;
    struct IvraCmdList *objFilters;
    struct IvraCmdList *objMixins;
    ClientData clientData;		/* free for native extensions */
    unsigned short checkFlags;		/* switched-on assertion checks */
} IvraObjectOpt;

/*
 * The object record: the client data of every object command.
 */
typedef struct IvraObject {
    Tcl_Obj *nameObj;			/* fully qualified name, refers back */
    Tcl_Command cmdToken;		/* the object's command */
    Tcl_Interp *liveInterp;		/* set while the object is live */
    struct IvraClass *objClass;
    struct TclVarHashTable *privateVarTable;	/* vars without namespace */
    Tcl_Namespace *objNamespace;	/* created on demand */
    IvraObjectOpt *extras;
    struct IvraCmdList *filterList;	/* computed filter order */
    struct IvraCmdList *mixinList;	/* computed mixin order */
    struct IvraFilterStack *filterStackTop;
    struct IvraMixinStack *mixinStackTop;
    int refCount;			/* command + every caching Tcl value */
    unsigned short flags;
} IvraObject;

/*
 * Node of a singly linked list of classes; each list owns its nodes.
 */
typedef struct IvraClasses {
    struct IvraClass *cls;
    struct IvraClasses *next;
} IvraClasses;

/*
 * Optional per-class data, created on demand (IvraRequireClassOpt).
 */
typedef struct IvraClassOpt {
    struct IvraCmdList *classFilters;
    struct IvraCmdList *classMixins;
    struct IvraAssertionStore *assertionStore;
    Tcl_Obj *parameterClass;		/* name set by "parameterclass" */
    ClientData clientData;		/* free for native extensions */
} IvraClassOpt;

/*
 * The class record begins with a complete object record, so a class
 * pointer can be used wherever an object pointer is expected.
 */
typedef struct IvraClass {
    IvraObject object;
    IvraClasses *superClasses;		/* newest first */
    IvraClasses *subClasses;		/* newest first */
    unsigned short visitMark;		/* colour of the order computation */
    IvraClasses *precedence;		/* cached order, or NULL */
    Tcl_HashTable instanceTable;	/* direct instances (one-word keys) */
    Tcl_Namespace *classNamespace;	/* instance methods */
    Tcl_Obj *parameterList;
    IvraClassOpt *extras;
} IvraClass;

/*
 * Exported functions.
 */
IVRA_EXPORT int Ivra_Init(Tcl_Interp *interp);
IVRA_EXPORT int Ivra_SafeInit(Tcl_Interp *interp);

IVRA_EXPORT IvraObject *IvraGetObject(Tcl_Interp *interp, const char *name);
IVRA_EXPORT IvraClass *IvraGetClass(Tcl_Interp *interp, const char *name);
IVRA_EXPORT IvraClass *IvraIsClass(Tcl_Interp *interp, ClientData clientData);

IVRA_EXPORT int IvraCreateObject(Tcl_Interp *interp, Tcl_Obj *name,
	IvraClass *cl);
IVRA_EXPORT int IvraCreateClass(Tcl_Interp *interp, Tcl_Obj *name,
	IvraClass *metaclass);
IVRA_EXPORT int IvraDeleteObject(Tcl_Interp *interp, IvraObject *obj);
IVRA_EXPORT int IvraDeleteClass(Tcl_Interp *interp, IvraClass *cl);

IVRA_EXPORT void IvraAddPMethod(Tcl_Interp *interp, IvraObject *obj,
	const char *name, Tcl_ObjCmdProc *proc, ClientData clientData,
	Tcl_CmdDeleteProc *deleteProc);
IVRA_EXPORT void IvraAddIMethod(Tcl_Interp *interp, IvraClass *cl,
	const char *name, Tcl_ObjCmdProc *proc, ClientData clientData,
	Tcl_CmdDeleteProc *deleteProc);
IVRA_EXPORT int IvraRemovePMethod(Tcl_Interp *interp, IvraObject *obj,
	const char *name);
IVRA_EXPORT int IvraRemoveIMethod(Tcl_Interp *interp, IvraClass *cl,
	const char *name);

IVRA_EXPORT void IvraSetObjClientData(IvraObject *obj, ClientData data);
IVRA_EXPORT ClientData IvraGetObjClientData(IvraObject *obj);
IVRA_EXPORT void IvraSetClassClientData(IvraClass *cl, ClientData data);
IVRA_EXPORT ClientData IvraGetClassClientData(IvraClass *cl);

IVRA_EXPORT void IvraRequireObjectOpt(IvraObject *obj);
IVRA_EXPORT void IvraRequireClassOpt(IvraClass *cl);
IVRA_EXPORT void IvraRequireObjNamespace(Tcl_Interp *interp, IvraObject *obj);

IVRA_EXPORT IvraClasses *IvraAddClass(IvraClasses **listPtr, IvraClass *cl);
IVRA_EXPORT IvraClasses *IvraRemoveClasses(IvraClasses *list);
IVRA_EXPORT IvraClasses *IvraComputePrecedence(IvraClass *cl);
IVRA_EXPORT IvraClasses *IvraComputeDependents(IvraClass *cl);

IVRA_EXPORT Tcl_Obj *IvraOSetInstVar(IvraObject *obj, Tcl_Interp *interp,
	Tcl_Obj *name, Tcl_Obj *value, int flags);
IVRA_EXPORT Tcl_Obj *IvraOGetInstVar(IvraObject *obj, Tcl_Interp *interp,
	Tcl_Obj *name, int flags);
IVRA_EXPORT Tcl_Obj *IvraOSetInstVar2(IvraObject *obj, Tcl_Interp *interp,
	Tcl_Obj *name1, Tcl_Obj *name2, Tcl_Obj *value, int flags);
IVRA_EXPORT Tcl_Obj *IvraOGetInstVar2(IvraObject *obj, Tcl_Interp *interp,
	Tcl_Obj *name1, Tcl_Obj *name2, int flags);
IVRA_EXPORT int IvraUnsetInstVar2(IvraObject *obj, Tcl_Interp *interp,
	const char *name1, const char *name2, int flags);
IVRA_EXPORT int IvraInstVar(IvraObject *obj, Tcl_Interp *interp,
	const char *name, const char *localName);

IVRA_EXPORT int IvraErrMsg(Tcl_Interp *interp, const char *msg,
	Tcl_FreeProc *freeProc);
IVRA_EXPORT int IvraVarErrMsg(Tcl_Interp *interp, ...);
IVRA_EXPORT int IvraErrInProc(Tcl_Interp *interp, Tcl_Obj *objName,
	Tcl_Obj *clName, const char *procName);
IVRA_EXPORT int IvraObjErrArgCnt(Tcl_Interp *interp, Tcl_Obj *cmdName,
	const char *argDescription);
IVRA_EXPORT int IvraErrBadVal(Tcl_Interp *interp, const char *expected,
	const char *value);
IVRA_EXPORT int IvraObjErrType(Tcl_Interp *interp, Tcl_Obj *name,
	const char *typeName);
IVRA_EXPORT int IvraDeprecatedMsg(const char *oldName, const char *newName);

IVRA_EXPORT void IvraStackTrace(Tcl_Interp *interp);
IVRA_EXPORT void IvraCallStackTrace(Tcl_Interp *interp);
IVRA_EXPORT int Ivra_TraceObjCmd(ClientData clientData, Tcl_Interp *interp,
	int objc, Tcl_Obj *const objv[]);

/*
 * The same interface laid out as two function tables in Tcl's stub-table
 * form. The public table's hooks lead to the internal table.
 */
#define IVRA_STUBS_MAGIC ((int) 0xFCA3BACFU)

typedef struct IvraIntStubs {
    int magic;
    void *hooks;
    int (*ivraErrMsg)(Tcl_Interp *, const char *, Tcl_FreeProc *);	/* 0 */
    int (*ivraVarErrMsg)(Tcl_Interp *, ...);				/* 1 */
    int (*ivraErrInProc)(Tcl_Interp *, Tcl_Obj *, Tcl_Obj *, const char *); /* 2 */
    int (*ivraObjErrArgCnt)(Tcl_Interp *, Tcl_Obj *, const char *);	/* 3 */
    int (*ivraErrBadVal)(Tcl_Interp *, const char *, const char *);	/* 4 */
    int (*ivraObjErrType)(Tcl_Interp *, Tcl_Obj *, const char *);	/* 5 */
    void (*ivraStackTrace)(Tcl_Interp *);				/* 6 */
    void (*ivraCallStackTrace)(Tcl_Interp *);				/* 7 */
    void (*reserved8)(void);
    void (*reserved9)(void);
    IvraClasses *(*ivraRemoveClasses)(IvraClasses *);			/* 10 */
    IvraClasses *(*ivraAddClass)(IvraClasses **, IvraClass *);		/* 11 */
    IvraClasses *(*ivraComputePrecedence)(IvraClass *);		/* 12 */
    IvraClasses *(*ivraComputeDependents)(IvraClass *);		/* 13 */
    int (*ivraDeprecatedMsg)(const char *, const char *);		/* 14 */
    void (*ivraSetObjClientData)(IvraObject *, ClientData);		/* 15 */
    ClientData (*ivraGetObjClientData)(IvraObject *);			/* 16 */
    void (*ivraSetClassClientData)(IvraClass *, ClientData);		/* 17 */
    ClientData (*ivraGetClassClientData)(IvraClass *);			/* 18 */
    void (*ivraRequireObjectOpt)(IvraObject *);			/* 19 */
    void (*ivraRequireClassOpt)(IvraClass *);				/* 20 */
    void (*ivraRequireObjNamespace)(Tcl_Interp *, IvraObject *);	/* 21 */
} IvraIntStubs;

typedef struct IvraStubHooks {
    const IvraIntStubs *ivraIntStubs;
} IvraStubHooks;

typedef struct IvraStubs {
    int magic;
    const IvraStubHooks *hooks;
    int (*ivra_Init)(Tcl_Interp *);					/* 0 */
    void (*reserved1)(void);
    IvraClass *(*ivraIsClass)(Tcl_Interp *, ClientData);		/* 2 */
    void (*reserved3)(void);
    IvraObject *(*ivraGetObject)(Tcl_Interp *, const char *);		/* 4 */
    IvraClass *(*ivraGetClass)(Tcl_Interp *, const char *);		/* 5 */
    int (*ivraCreateObject)(Tcl_Interp *, Tcl_Obj *, IvraClass *);	/* 6 */
    void (*reserved7)(void);
    int (*ivraCreateClass)(Tcl_Interp *, Tcl_Obj *, IvraClass *);	/* 8 */
    int (*ivraDeleteObject)(Tcl_Interp *, IvraObject *);		/* 9 */
    int (*ivraDeleteClass)(Tcl_Interp *, IvraClass *);			/* 10 */
    void (*ivraAddPMethod)(Tcl_Interp *, IvraObject *, const char *,
	    Tcl_ObjCmdProc *, ClientData, Tcl_CmdDeleteProc *);		/* 11 */
    void (*ivraAddIMethod)(Tcl_Interp *, IvraClass *, const char *,
	    Tcl_ObjCmdProc *, ClientData, Tcl_CmdDeleteProc *);		/* 12 */
    int (*ivraRemovePMethod)(Tcl_Interp *, IvraObject *, const char *); /* 13 */
    int (*ivraRemoveIMethod)(Tcl_Interp *, IvraClass *, const char *);	/* 14 */
    Tcl_Obj *(*ivraOSetInstVar)(IvraObject *, Tcl_Interp *, Tcl_Obj *,
	    Tcl_Obj *, int);						/* 15 */
    Tcl_Obj *(*ivraOGetInstVar)(IvraObject *, Tcl_Interp *, Tcl_Obj *,
	    int);							/* 16 */
    int (*ivraInstVar)(IvraObject *, Tcl_Interp *, const char *,
	    const char *);						/* 17 */
    void (*reserved18)(void);
    Tcl_Obj *(*ivraOSetInstVar2)(IvraObject *, Tcl_Interp *, Tcl_Obj *,
	    Tcl_Obj *, Tcl_Obj *, int);					/* 19 */
    Tcl_Obj *(*ivraOGetInstVar2)(IvraObject *, Tcl_Interp *, Tcl_Obj *,
	    Tcl_Obj *, int);						/* 20 */
    int (*ivraUnsetInstVar2)(IvraObject *, Tcl_Interp *, const char *,
	    const char *, int);						/* 21 */
    int (*ivra_TraceObjCmd)(ClientData, Tcl_Interp *, int,
	    Tcl_Obj *const[]);						/* 22 */
} IvraStubs;

/*
 * The public table; its hooks lead to the internal one.
 */
IVRA_EXPORT extern const IvraStubs ivraStubs;

/*
 * Binding through the stub tables: every function above becomes a call
 * through the table that Ivra_InitStubs fetched. The pointers and
 * Ivra_InitStubs come from the stub library, linked into each extension
 * and private to it.
 */
#ifdef USE_IVRA_STUBS

#if defined(__GNUC__)
#  define IVRA_STUBLIB __attribute__((visibility("hidden")))
#else
#  define IVRA_STUBLIB
#endif

IVRA_STUBLIB extern const IvraStubs *ivraStubsPtr;
IVRA_STUBLIB extern const IvraIntStubs *ivraIntStubsPtr;
IVRA_STUBLIB const char *Ivra_InitStubs(Tcl_Interp *interp,
	const char *version, int exact);

#define Ivra_Init		(ivraStubsPtr->ivra_Init)
#define IvraIsClass		(ivraStubsPtr->ivraIsClass)
#define IvraGetObject		(ivraStubsPtr->ivraGetObject)
#define IvraGetClass		(ivraStubsPtr->ivraGetClass)
#define IvraCreateObject	(ivraStubsPtr->ivraCreateObject)
#define IvraCreateClass		(ivraStubsPtr->ivraCreateClass)
#define IvraDeleteObject	(ivraStubsPtr->ivraDeleteObject)
#define IvraDeleteClass		(ivraStubsPtr->ivraDeleteClass)
#define IvraAddPMethod		(ivraStubsPtr->ivraAddPMethod)
#define IvraAddIMethod		(ivraStubsPtr->ivraAddIMethod)
#define IvraRemovePMethod	(ivraStubsPtr->ivraRemovePMethod)
#define IvraRemoveIMethod	(ivraStubsPtr->ivraRemoveIMethod)
#define IvraOSetInstVar		(ivraStubsPtr->ivraOSetInstVar)
#define IvraOGetInstVar		(ivraStubsPtr->ivraOGetInstVar)
#define IvraInstVar		(ivraStubsPtr->ivraInstVar)
#define IvraOSetInstVar2	(ivraStubsPtr->ivraOSetInstVar2)
#define IvraOGetInstVar2	(ivraStubsPtr->ivraOGetInstVar2)
#define IvraUnsetInstVar2	(ivraStubsPtr->ivraUnsetInstVar2)
#define Ivra_TraceObjCmd	(ivraStubsPtr->ivra_TraceObjCmd)

#define IvraErrMsg		(ivraIntStubsPtr->ivraErrMsg)
#define IvraVarErrMsg		(ivraIntStubsPtr->ivraVarErrMsg)
#define IvraErrInProc		(ivraIntStubsPtr->ivraErrInProc)
#define IvraObjErrArgCnt	(ivraIntStubsPtr->ivraObjErrArgCnt)
#define IvraErrBadVal		(ivraIntStubsPtr->ivraErrBadVal)
#define IvraObjErrType		(ivraIntStubsPtr->ivraObjErrType)
#define IvraStackTrace		(ivraIntStubsPtr->ivraStackTrace)
#define IvraCallStackTrace	(ivraIntStubsPtr->ivraCallStackTrace)
#define IvraRemoveClasses	(ivraIntStubsPtr->ivraRemoveClasses)
#define IvraAddClass		(ivraIntStubsPtr->ivraAddClass)
#define IvraComputePrecedence	(ivraIntStubsPtr->ivraComputePrecedence)
#define IvraComputeDependents	(ivraIntStubsPtr->ivraComputeDependents)
#define IvraDeprecatedMsg	(ivraIntStubsPtr->ivraDeprecatedMsg)
#define IvraSetObjClientData	(ivraIntStubsPtr->ivraSetObjClientData)
#define IvraGetObjClientData	(ivraIntStubsPtr->ivraGetObjClientData)
#define IvraSetClassClientData	(ivraIntStubsPtr->ivraSetClassClientData)
#define IvraGetClassClientData	(ivraIntStubsPtr->ivraGetClassClientData)
#define IvraRequireObjectOpt	(ivraIntStubsPtr->ivraRequireObjectOpt)
#define IvraRequireClassOpt	(ivraIntStubsPtr->ivraRequireClassOpt)
#define IvraRequireObjNamespace	(ivraIntStubsPtr->ivraRequireObjNamespace)

#else

#define Ivra_InitStubs(interp, version, exact) \
	Tcl_PkgRequire((interp), "Ivra", (version), (exact))

#endif /* USE_IVRA_STUBS */

#ifdef __cplusplus
}
#endif

#endif /* IVRA_H_INCLUDED */
