/*
 * ivraClassGraph.cpp --
 *
 *	The class graph: superclass and subclass lists, instance tables, the
 *	precedence order (a class before all of its ancestors) and the
 *	dependents order (a class and all its transitive subclasses), both
 *	cached in the class's one order field; the "superclass" method; and
 *	the conversion of Tcl values to records.
 */

#include "ivraInt.h"

/*
 *----------------------------------------------------------------------
 *
 * PushFront --
 *
 *	Puts a new node for the class in front of the list.
 *
 *----------------------------------------------------------------------
 */

static void
PushFront(IvraClasses **listPtr, IvraClass *cl)
{
    IvraClasses *node = static_cast<IvraClasses *>(
	    IvraAlloc(sizeof(IvraClasses)));
    node->cls = cl;
    node->next = *listPtr;
    *listPtr = node;
}

/*
 *----------------------------------------------------------------------
 *
 * RemoveFirst --
 *
 *	Removes the first node holding the class; reports whether there was
 *	one.
 *
 *----------------------------------------------------------------------
 */

static int
RemoveFirst(IvraClasses **listPtr, IvraClass *cl)
{
    for (; *listPtr != nullptr; listPtr = &(*listPtr)->next) {
	if ((*listPtr)->cls == cl) {
	    IvraClasses *node = *listPtr;
	    *listPtr = node->next;
	    IvraFree(node);
	    return 1;
	}
    }
    return 0;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraLinkSuperclass --
 *
 *	Links super as a direct superclass of cl and cl as a subclass of
 *	super (each put in front of its list, without repeats); cached
 *	method lookups become stale.
 *
 *----------------------------------------------------------------------
 */

void
IvraLinkSuperclass(IvraClass *cl, IvraClass *super)
{
    IvraMethodsChanged();
    if (cl == nullptr || super == nullptr) {
	return;
    }
    if (!IvraClassesContain(cl->superClasses, super)) {
	PushFront(&cl->superClasses, super);
    }
    if (!IvraClassesContain(super->subClasses, cl)) {
	PushFront(&super->subClasses, cl);
    }
}

/*
 *----------------------------------------------------------------------
 *
 * IvraUnlinkSuperclass --
 *
 *	Removes the superclass link in both directions; 1 if both lists
 *	had it.
 *
 *----------------------------------------------------------------------
 */

int
IvraUnlinkSuperclass(IvraClass *cl, IvraClass *super)
{
    IvraMethodsChanged();
    int a = RemoveFirst(&cl->superClasses, super);
    int b = RemoveFirst(&super->subClasses, cl);
    return a && b;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraRegisterInstance --
 *
 *	Makes the object an instance of the class (NULL: of none).
 *
 *----------------------------------------------------------------------
 */

void
IvraRegisterInstance(IvraObject *obj, IvraClass *cl)
{
    obj->objClass = cl;
    if (cl != nullptr) {
	int isNew;
	Tcl_CreateHashEntry(&cl->instanceTable,
		reinterpret_cast<const char *>(obj), &isNew);
    }
}

/*
 *----------------------------------------------------------------------
 *
 * IvraUnregisterInstance --
 *
 *	Drops the object from the class's instance table; 1 if it was
 *	there.
 *
 *----------------------------------------------------------------------
 */

int
IvraUnregisterInstance(IvraObject *obj, IvraClass *cl)
{
    if (cl == nullptr) {
	return 0;
    }
    Tcl_HashEntry *h = Tcl_FindHashEntry(&cl->instanceTable,
	    reinterpret_cast<const char *>(obj));
    if (h == nullptr) {
	return 0;
    }
    Tcl_DeleteHashEntry(h);
    return 1;
}

/*
 * The order computation: a depth-first topological sort over the
 * neighbour lists, colours white 0, grey 1 (on the search path), black 2.
 * Every class is white again afterwards, also after a failure.
 */
enum { WHITE = 0, GREY = 1, BLACK = 2 };

/*
 *----------------------------------------------------------------------
 *
 * Visit --
 *
 *	One step of the sort: visits x's neighbours (superclasses when up,
 *	subclasses otherwise), then puts x in front of start's order. 0 when
 *	a grey class is met again, that is, on a cycle.
 *
 *----------------------------------------------------------------------
 */

static int
Visit(IvraClass *start, IvraClass *x, int up)
{
    x->visitMark = GREY;
    for (IvraClasses *n = up ? x->superClasses : x->subClasses; n != nullptr;
	    n = n->next) {
	if (n->cls->visitMark == GREY
		|| (n->cls->visitMark == WHITE && !Visit(start, n->cls, up))) {
	    x->visitMark = WHITE;
	    return 0;
	}
    }
    x->visitMark = BLACK;
    PushFront(&start->precedence, x);
    return 1;
}

/*
 *----------------------------------------------------------------------
 *
 * ComputeOrder --
 *
 *	The cached order of the class, computed when missing; NULL (and no
 *	cache) when the graph has a cycle through the class, or when the
 *	class was released (an object still refers to it while a method
 *	runs): nothing would free an order cached on it any more.
 *
 *----------------------------------------------------------------------
 */

static IvraClasses *
ComputeOrder(IvraClass *cl, int up)
{
    if (cl->precedence != nullptr || (cl->object.flags & OBJ_DELETED)) {
	return cl->precedence;
    }
    int ok = Visit(cl, cl, up);
    for (IvraClasses *n = cl->precedence; n != nullptr; n = n->next) {
	n->cls->visitMark = WHITE;
    }
    if (!ok) {
	cl->precedence = IvraRemoveClasses(cl->precedence);
    }
    return cl->precedence;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraComputePrecedence, IvraComputeDependents --
 *
 *	The precedence order (the class, then its ancestors) and the
 *	dependents order (the class, then its transitive subclasses). Both
 *	live in the class's one order field and whichever is cached is
 *	returned, so a caller that wants the other clears the field first
 *	(IvraDependentsOf, IvraFlushClassOrders).
 *
 *----------------------------------------------------------------------
 */

IvraClasses *
IvraComputePrecedence(IvraClass *cl)
{
    return ComputeOrder(cl, 1);
}

IvraClasses *
IvraComputeDependents(IvraClass *cl)
{
    return ComputeOrder(cl, 0);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraDependentsOf --
 *
 *	The dependents order without disturbing the cached precedence order;
 *	the caller frees the list.
 *
 *----------------------------------------------------------------------
 */

IvraClasses *
IvraDependentsOf(IvraClass *cl)
{
    IvraClasses *saved = cl->precedence;
    cl->precedence = nullptr;
    IvraClasses *deps = IvraComputeDependents(cl);
    cl->precedence = saved;
    return deps;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraFlushClassOrders --
 *
 *	Discards the cached orders of the class and of all its dependents.
 *
 *----------------------------------------------------------------------
 */

void
IvraFlushClassOrders(IvraClass *cl)
{
    IvraMethodsChanged();
    cl->precedence = IvraRemoveClasses(cl->precedence);
    IvraClasses *deps = IvraComputeDependents(cl);
    for (IvraClasses *n = deps ? deps->next : nullptr; n != nullptr;
	    n = n->next) {
	n->cls->precedence = IvraRemoveClasses(n->cls->precedence);
    }
    cl->precedence = IvraRemoveClasses(deps);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraIsMetaclass --
 *
 *	Whether instances of the class are classes: it is ::ivra::Class
 *	or derives from it.
 *
 *----------------------------------------------------------------------
 */

int
IvraIsMetaclass(Tcl_Interp *interp, IvraClass *cl)
{
    IvraClass *meta = IvraState(interp)->rootMetaclass;
    return cl == meta
	    || IvraClassesContain(IvraComputePrecedence(cl), meta);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraGetObjectFromValue --
 *
 *	Converts a value to an object record; a cached record that has been
 *	deleted, or that is not live in this interpreter, is looked up again
 *	by name. Values pass between interpreters (aliases, interp eval): a
 *	record of another one would run its methods here, a safe
 *	interpreter's in its master. No message on failure.
 *
 *----------------------------------------------------------------------
 */

int
IvraGetObjectFromValue(Tcl_Interp *interp, Tcl_Obj *value, IvraObject **objPtr)
{
    if (value->typePtr == &ivraObjectType) {
	IvraObject *obj = static_cast<IvraObject *>(
		value->internalRep.otherValuePtr);
	if (obj != nullptr && obj->liveInterp == interp
		&& !(obj->flags & OBJ_DELETED)) {
	    if (objPtr != nullptr) {
		*objPtr = obj;
	    }
	    return TCL_OK;
	}
	(void) Tcl_GetString(value);	/* keep the name before dropping */
	TclFreeIntRep(value);
    }
    if (Tcl_ConvertToType(interp, value, &ivraObjectType) != TCL_OK) {
	return TCL_ERROR;
    }
    if (objPtr != nullptr) {
	*objPtr = static_cast<IvraObject *>(value->internalRep.otherValuePtr);
    }
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraGetClassFromValue --
 *
 *	Converts a value to a class record; TCL_ERROR without a message
 *	when it names no class.
 *
 *----------------------------------------------------------------------
 */

int
IvraGetClassFromValue(Tcl_Interp *interp, Tcl_Obj *value, IvraClass **clPtr)
{
    IvraObject *obj;
    if (IvraGetObjectFromValue(interp, value, &obj) != TCL_OK) {
	return TCL_ERROR;
    }
    IvraClass *cl = IvraIsClass(interp, obj);
    if (cl == nullptr) {
	return TCL_ERROR;
    }
    if (clPtr != nullptr) {
	*clPtr = cl;
    }
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * superclass <classes> --
 *
 *	Sets the direct superclasses, first given first in priority. Lists
 *	naming a class before one of its subclasses, or twice, and lists that
 *	would make the graph cyclic are refused; the graph is then unchanged.
 *
 *----------------------------------------------------------------------
 */

int
IvraSuperclassMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraClass *cl = IvraMethodClass(interp, cd, objc, objv, 0, -1, nullptr);
    if (cl == nullptr) {
	return TCL_ERROR;
    }
    int n = 0;
    Tcl_Obj **elems = nullptr;
    if (objc != 2
	    || Tcl_ListObjGetElements(nullptr, objv[1], &n, &elems) != TCL_OK
	    || n == 0) {
	return IvraObjErrArgCnt(interp, cl->object.nameObj,
		"superclass <classes>");
    }
    /* A class in its record phase has been unlinked for good. */
    if (cl->object.liveInterp == nullptr) {
	return IvraDestroyedError(interp, "change the superclasses",
		cl->object.nameObj, "is being destroyed");
    }

    /* Everything derived from the old ancestors is stale now. */
    IvraClasses *old = IvraComputePrecedence(cl);
    for (IvraClasses *a = old ? old->next : nullptr; a != nullptr;
	    a = a->next) {
	IvraRemoveClassFilters(cl, a->cls);
    }
    IvraResetInstanceMixinOrders(cl);
    IvraResetFilterOrdersBelow(interp, cl);

    /* Hold the list: converting its elements may shimmer the word. */
    IvraObjRef keep(objv[1]);
    Tcl_ListObjGetElements(nullptr, objv[1], &n, &elems);
    IvraClass **supers = static_cast<IvraClass **>(
	    ckalloc(sizeof(IvraClass *) * n));
    int result = TCL_OK;
    for (int i = 0; i < n && result == TCL_OK; i++) {
	if (IvraGetClassFromValue(interp, elems[i], &supers[i]) != TCL_OK) {
	    result = IvraErrBadVal(interp, "a list of classes",
		    TclGetString(objv[1]));
	} else if (supers[i]->object.liveInterp == nullptr) {
	    result = IvraDestroyedError(interp, "change the superclasses",
		    supers[i]->object.nameObj, "is being destroyed");
	}
    }
    for (int i = 0; i < n && result == TCL_OK; i++) {
	for (int j = i + 1; j < n && result == TCL_OK; j++) {
	    if (IvraClassesContain(IvraComputePrecedence(supers[j]),
		    supers[i])) {
		result = IvraErrBadVal(interp, "classes in dependence order",
			TclGetString(objv[1]));
	    }
	}
    }
    if (result != TCL_OK) {
	ckfree(supers);
	return result;
    }

    /* Remember the old list (newest first) so it can be restored. */
    IvraClasses *oldSupers = nullptr;
    for (IvraClasses *s = cl->superClasses; s != nullptr; s = s->next) {
	IvraAddClass(&oldSupers, s->cls);
    }
    for (IvraClasses *s = oldSupers; s != nullptr; s = s->next) {
	IvraUnlinkSuperclass(cl, s->cls);
    }
    for (int i = 0; i < n; i++) {
	IvraLinkSuperclass(cl, supers[i]);
    }
    IvraFlushClassOrders(cl);
    if (IvraComputePrecedence(cl) == nullptr) {
	for (int i = 0; i < n; i++) {
	    IvraUnlinkSuperclass(cl, supers[i]);
	}
	int count = 0;
	for (IvraClasses *s = oldSupers; s != nullptr; s = s->next) {
	    count++;
	}
	/* Relink oldest first so the list ends up in its old order. */
	for (int i = count - 1; i >= 0; i--) {
	    IvraClasses *s = oldSupers;
	    for (int k = 0; k < i; k++) {
		s = s->next;
	    }
	    IvraLinkSuperclass(cl, s->cls);
	}
	IvraFlushClassOrders(cl);
	result = IvraErrBadVal(interp, "a cycle-free graph",
		TclGetString(objv[1]));
    } else {
	Tcl_ResetResult(interp);
    }
    IvraRemoveClasses(oldSupers);
    ckfree(supers);
    return result;
}

/*
 *----------------------------------------------------------------------
 *
 * Answer --
 *
 *	The type predicates: compiled instance methods of the root class that
 *	answer 1 or 0 and never fail on a name that denotes nothing.
 *
 *	The answer is one of the shared "0"/"1" name values rather than the
 *	result value changed in place: the result value may be shared with the
 *	caller at this point, and changing a shared value is fatal.
 *
 *----------------------------------------------------------------------
 */

static int
Answer(Tcl_Interp *interp, int yes)
{
    Tcl_SetObjResult(interp, IvraGlobalName(interp, yes ? IVRA_ONE : IVRA_ZERO));
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * ClassOfWord --
 *
 *	The class a word denotes, or NULL. An output place is always passed,
 *	so that a value still caching a destroyed record is looked up again.
 *
 *----------------------------------------------------------------------
 */

static IvraClass *
ClassOfWord(Tcl_Interp *interp, Tcl_Obj *word)
{
    IvraClass *cl;
    return IvraGetClassFromValue(interp, word, &cl) == TCL_OK ? cl : nullptr;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraIsobjectMethod --
 *
 *	isobject <objName>
 *
 *----------------------------------------------------------------------
 */

int
IvraIsobjectMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraObject *obj = IvraMethodObject(interp, cd, objc, objv, 2, 2,
	    "isobject <objName>");
    if (obj == nullptr) {
	return TCL_ERROR;
    }
    IvraObject *named;
    return Answer(interp,
	    IvraGetObjectFromValue(interp, objv[1], &named) == TCL_OK);
}

/*
 *----------------------------------------------------------------------
 *
 * ClassPredicate --
 *
 *	isclass ?className? and ismetaclass ?metaClassName? share the word
 *	handling: the word tested is the receiver's own name when none is given.
 *
 *----------------------------------------------------------------------
 */

static int
ClassPredicate(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[], const char *usage, int wantMeta)
{
    IvraObject *obj = IvraMethodObject(interp, cd, objc, objv, 1, 2, usage);
    if (obj == nullptr) {
	return TCL_ERROR;
    }
    IvraClass *cl = ClassOfWord(interp, objc == 2 ? objv[1] : obj->nameObj);
    return Answer(interp, cl != nullptr
	    && (!wantMeta || IvraIsMetaclass(interp, cl)));
}

/*
 *----------------------------------------------------------------------
 *
 * isclass ?className?, ismetaclass ?metaClassName? --
 *
 *	Whether the named object (default: the receiver) is a class, or a
 *	metaclass.
 *
 *----------------------------------------------------------------------
 */

int
IvraIsclassMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    return ClassPredicate(cd, interp, objc, objv, "isclass ?className?", 0);
}

int
IvraIsmetaclassMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    return ClassPredicate(cd, interp, objc, objv,
	    "ismetaclass ?metaClassName?", 1);
}

/*
 *----------------------------------------------------------------------
 *
 * istype <className> --
 *
 *	Whether the class is in the precedence order of the receiver's class.
 *	Mixins do not count here; "hasclass" adds them.
 *
 *----------------------------------------------------------------------
 */

int
IvraIstypeMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraObject *obj = IvraMethodObject(interp, cd, objc, objv, 2, 2,
	    "istype <className>");
    if (obj == nullptr) {
	return TCL_ERROR;
    }
    IvraClass *cl = ClassOfWord(interp, objv[1]);
    IvraClass *own = obj->objClass;
    return Answer(interp, cl != nullptr && own != nullptr
	    && (cl == own
		|| IvraClassesContain(IvraComputePrecedence(own), cl)));
}
