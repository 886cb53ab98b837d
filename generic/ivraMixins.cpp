/*
 * ivraMixins.cpp --
 *
 *	Mixin classes: classes whose methods an object searches before those
 *	of its own classes. Registrations are made per object (mixin) and per
 *	class for all its instances (instmixin); from them every object
 *	derives its mixin order, a cached list of class commands
 *	(ivraCmdList.cpp), which the dispatcher searches first and next
 *	continues through.
 *
 *	Invariants:
 *	- Every list entry, and every mixin cursor with a current command,
 *	  holds a reference on its command, so a deleted command stays
 *	  readable and shows itself by its non-zero command epoch.
 *	- An object's mixinList is meaningful only while OBJ_MIXINS_COMPUTED
 *	  is set; every reader calls IvraUpdateMixinOrder first.
 *	- A computed order never holds a deleted command: the build skips
 *	  them, and the search drops the registration of one it meets and
 *	  builds again, so the search always ends.
 *	- The first entry of a non-empty computed order carries the order's
 *	  IvraMixinOrderInfo (orderInfo: mixin order entries have no client
 *	  data of their own): the class graph epoch it was built in, and the
 *	  dispatcher's lookups in this order, which go with it.
 *	- A kept lookup names an entry of its own order and holds its name
 *	  and its method, so the lookup can be checked before it is used.
 */

#include "ivraInt.h"

#include <atomic>
#include <cstdint>
#include <cstring>

/*
 * Moves whenever the class graph changes. A change of the superclasses
 * of a mixin class changes the orders of the objects that use it, and
 * nothing leads from a class to those objects: so a non-empty order
 * built in an older epoch is built again when it is next used.
 */
static std::atomic<uintptr_t> mixinGraphEpoch(1);

static inline uintptr_t
CurrentGraphEpoch(void)
{
    return mixinGraphEpoch.load(std::memory_order_relaxed);
}

/*
 * The dispatcher's search of a method name from the start of an order,
 * kept with the order: for the name value (held), the method cmdPtr
 * (held; NULL: no mixin class has it), its class cls and the order entry
 * that supplied it. It holds while the method epoch stays (no command
 * entered a class namespace, no namespace came or went, the class graph
 * stayed), the method lives, and no class command up to the entry (all
 * of them for a miss) was deleted or renamed, which the search would
 * have dropped. endsChain tells next from that method the same for the
 * classes after the entry: none of them has the name, so the mixin chain
 * ends there.
 */
struct IvraMixinHit {
    Tcl_Obj *nameObj;			/* NULL: unused */
    unsigned long epoch;
    Command *cmdPtr;
    IvraClass *cls;
    IvraCmdList *entry;
    bool endsChain;
};

enum { MIXIN_HITS = 4 };		/* a power of two */

struct IvraMixinOrderInfo {
    uintptr_t graphEpoch;		/* the class graph epoch of the build */
    IvraMixinHit hits[MIXIN_HITS];	/* by the name value's address */
};

/*
 *----------------------------------------------------------------------
 *
 * The mixin order --
 *
 *----------------------------------------------------------------------
 */

/*
 *----------------------------------------------------------------------
 *
 * ExpandRegistrations --
 *
 *	Drops registrations of deleted classes, then appends at *tailPtr the
 *	precedence order of every registered class (the class itself first).
 *	A class whose order cannot be computed contributes nothing.
 *
 *----------------------------------------------------------------------
 */

static void
ExpandRegistrations(IvraCmdList **regsPtr, IvraClasses ***tailPtr)
{
    IvraCommandListPrune(regsPtr, nullptr);
    for (IvraCmdList *r = *regsPtr; r != nullptr; r = r->next) {
	IvraClass *mixin = IvraClassOfCommand(r->cmdPtr);
	if (mixin == nullptr) {
	    continue;
	}
	for (IvraClasses *p = IvraComputePrecedence(mixin); p != nullptr;
		p = p->next) {
	    *tailPtr = &IvraAddClass(*tailPtr, p->cls)->next;
	}
    }
}

/*
 *----------------------------------------------------------------------
 *
 * IvraFreeMixinOrder --
 *
 *	Discards the object's computed order; it is built again when next
 *	needed.
 *
 *----------------------------------------------------------------------
 */

static void
ReleaseHit(IvraMixinHit *hit)
{
    if (hit->nameObj != nullptr) {
	Tcl_DecrRefCount(hit->nameObj);
    }
    if (hit->cmdPtr != nullptr) {
	IvraReleaseCommand(hit->cmdPtr);
    }
    *hit = IvraMixinHit();
}

void
IvraFreeMixinOrder(IvraObject *obj)
{
    if (obj->mixinList != nullptr) {
	IvraMixinOrderInfo *info = obj->mixinList->orderInfo;
	obj->mixinList->orderInfo = nullptr;
	for (IvraMixinHit &hit : info->hits) {
	    ReleaseHit(&hit);
	}
	IvraFree(info);
	IvraCommandListClear(&obj->mixinList, nullptr);
    }
    obj->flags &= ~(OBJ_MIXINS_COMPUTED | OBJ_HAS_MIXINS);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraBuildMixinOrder --
 *
 *	Computes the object's mixin order from its own registrations and the
 *	instmixins of its classes, most specific first. A class keeps its
 *	last position when several mixins share it, and the classes of the
 *	object's own hierarchy are left out: they are searched anyway. A
 *	released record (a method still running on an object whose command
 *	was deleted) gets none: nothing would free it any more.
 *
 *----------------------------------------------------------------------
 */

void
IvraBuildMixinOrder(Tcl_Interp *, IvraObject *obj)
{
    IvraFreeMixinOrder(obj);
    if (obj->flags & OBJ_DELETED) {
	return;
    }

    IvraClasses *collected = nullptr;
    IvraClasses **tail = &collected;
    if (obj->extras != nullptr) {
	ExpandRegistrations(&obj->extras->objMixins, &tail);
    }
    IvraClasses *own = obj->objClass != nullptr
	    ? IvraComputePrecedence(obj->objClass) : nullptr;
    for (IvraClasses *c = own; c != nullptr; c = c->next) {
	if (c->cls->extras != nullptr) {
	    ExpandRegistrations(&c->cls->extras->classMixins, &tail);
	}
    }

    IvraCmdList **orderTail = &obj->mixinList;
    for (IvraClasses *c = collected; c != nullptr; c = c->next) {
	Command *cmdPtr = reinterpret_cast<Command *>(c->cls->object.cmdToken);
	if (cmdPtr == nullptr || cmdPtr->cmdEpoch != 0
		|| IvraClassesContain(c->next, c->cls)
		|| IvraClassesContain(own, c->cls)) {
	    continue;
	}
	orderTail = &IvraCommandListAppend(orderTail,
		c->cls->object.cmdToken, 0)->next;
    }
    IvraRemoveClasses(collected);

    obj->flags |= OBJ_MIXINS_COMPUTED;
    if (obj->mixinList != nullptr) {
	obj->flags |= OBJ_HAS_MIXINS;
	IvraMixinOrderInfo *info = static_cast<IvraMixinOrderInfo *>(
		IvraAlloc(sizeof(IvraMixinOrderInfo)));
	info->graphEpoch = CurrentGraphEpoch();
	obj->mixinList->orderInfo = info;
    }
}

void
IvraUpdateMixinOrder(Tcl_Interp *interp, IvraObject *obj)
{
    if (!(obj->flags & OBJ_MIXINS_COMPUTED) || (obj->mixinList != nullptr
	    && obj->mixinList->orderInfo->graphEpoch
		!= CurrentGraphEpoch())) {
	IvraBuildMixinOrder(interp, obj);
    }
}

/*
 *----------------------------------------------------------------------
 *
 * ResetInstancesBelow --
 *
 *	Discards the mixin orders of the instances of the class and of all
 *	classes below it: what an instmixin registration reaches.
 *
 *----------------------------------------------------------------------
 */

static void
ResetInstancesBelow(IvraClass *cl)
{
    IvraClasses *below = IvraDependentsOf(cl);
    for (IvraClasses *c = below; c != nullptr; c = c->next) {
	Tcl_HashSearch search;
	for (Tcl_HashEntry *h = Tcl_FirstHashEntry(&c->cls->instanceTable,
		&search); h != nullptr; h = Tcl_NextHashEntry(&search)) {
	    IvraFreeMixinOrder(reinterpret_cast<IvraObject *>(
		    Tcl_GetHashKey(&c->cls->instanceTable, h)));
	}
    }
    IvraRemoveClasses(below);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraResetInstanceMixinOrders --
 *
 *	The class graph or the instmixins of the class changed: the orders
 *	of its instances and those of its subclasses are stale, and so are
 *	the orders that hold a class whose ancestors may have changed.
 *
 *----------------------------------------------------------------------
 */

void
IvraResetInstanceMixinOrders(IvraClass *cl)
{
    ResetInstancesBelow(cl);
    mixinGraphEpoch.fetch_add(1, std::memory_order_relaxed);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraMixinClasses --
 *
 *	The object's mixin classes in mixin order; the caller frees the list.
 *
 *----------------------------------------------------------------------
 */

IvraClasses *
IvraMixinClasses(Tcl_Interp *interp, IvraObject *obj)
{
    IvraUpdateMixinOrder(interp, obj);
    IvraClasses *list = nullptr;
    IvraClasses **tail = &list;
    for (IvraCmdList *e = obj->mixinList; e != nullptr; e = e->next) {
	IvraClass *cl = IvraClassOfCommand(e->cmdPtr);
	if (cl != nullptr) {
	    tail = &IvraAddClass(tail, cl)->next;
	}
    }
    return list;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraSearchMixinsForMethod --
 *
 *	The first implementation of the name that the mixin classes (each
 *	along its whole precedence order) supply, and its class: what
 *	procsearch reports before the object's own classes.
 *
 *----------------------------------------------------------------------
 */

IvraClass *
IvraSearchMixinsForMethod(Tcl_Interp *interp, IvraObject *obj,
	const char *name, Tcl_Command *cmdPtr)
{
    *cmdPtr = nullptr;
    IvraUpdateMixinOrder(interp, obj);
    for (IvraCmdList *e = obj->mixinList; e != nullptr; e = e->next) {
	IvraClass *mixin = IvraClassOfCommand(e->cmdPtr);
	if (mixin == nullptr) {
	    continue;
	}
	IvraClass *cls = IvraSearchPrecedenceForMethod(
		IvraComputePrecedence(mixin), name, cmdPtr);
	if (*cmdPtr != nullptr) {
	    return cls;
	}
    }
    return nullptr;
}

/*
 *----------------------------------------------------------------------
 *
 * The mixin stack and the search --
 *
 *----------------------------------------------------------------------
 */

static void
PushMixinCursor(Tcl_Interp *interp, IvraObject *obj, Tcl_Obj *calledName)
{
    IvraMixinStack *node = static_cast<IvraMixinStack *>(IvraPoolAlloc(
	    &IvraState(interp)->mixinNodes, sizeof(IvraMixinStack)));
    node->calledName = calledName;
    Tcl_IncrRefCount(calledName);
    node->execEnv = reinterpret_cast<Interp *>(interp)->execEnvPtr;
    node->next = obj->mixinStackTop;
    obj->mixinStackTop = node;
}

/*
 *----------------------------------------------------------------------
 *
 * DropDeletedMixin --
 *
 *	The search met a mixin class that has been deleted: its
 *	registrations on the object and on the object's classes go, and the
 *	orders that may hold it are discarded.
 *
 *----------------------------------------------------------------------
 */

static void
DropDeletedMixin(Tcl_Interp *interp, IvraObject *obj, Tcl_Command cmd)
{
    Command *cmdPtr = reinterpret_cast<Command *>(cmd);
    IvraHoldCommand(cmdPtr);		/* the order's reference goes */
    if (obj->extras != nullptr) {
	IvraCommandListRemove(&obj->extras->objMixins, cmd, nullptr);
    }
    for (IvraClasses *c = obj->objClass != nullptr
	    ? IvraComputePrecedence(obj->objClass) : nullptr;
	    c != nullptr; c = c->next) {
	if (c->cls->extras != nullptr) {
	    IvraCommandListRemove(&c->cls->extras->classMixins, cmd, nullptr);
	    IvraResetInstanceMixinOrders(c->cls);
	    IvraResetFilterOrdersBelow(interp, c->cls);
	}
    }
    IvraFreeMixinOrder(obj);
    IvraReleaseCommand(cmdPtr);
}

/*
 *----------------------------------------------------------------------
 *
 * FindMixinMethod --
 *
 *	Searches the object's mixin order for the method, after the order
 *	entry of the command cursor (from the start when it is NULL).
 *
 *	Results:
 *	The method command or NULL; *clsPtr is its mixin class and
 *	*entryPtr the order entry that supplied it.
 *
 *----------------------------------------------------------------------
 */

static Tcl_Command
FindMixinMethod(Tcl_Interp *interp, IvraObject *obj, const char *name,
	Tcl_Command cursor, IvraClass **clsPtr, IvraCmdList **entryPtr)
{
    *clsPtr = nullptr;
    *entryPtr = nullptr;
    for (;;) {
	IvraUpdateMixinOrder(interp, obj);
	IvraCmdList *e = obj->mixinList;
	if (cursor != nullptr) {
	    e = IvraCommandListFind(e, cursor);
	    if (e == nullptr) {
		return nullptr;
	    }
	    e = e->next;
	}
	for (; e != nullptr; e = e->next) {
	    if (reinterpret_cast<Command *>(e->cmdPtr)->cmdEpoch != 0) {
		break;
	    }
	    IvraClass *mixin = IvraClassOfCommand(e->cmdPtr);
	    if (mixin == nullptr || mixin->classNamespace == nullptr) {
		continue;
	    }
	    Tcl_Command cmd = IvraLookupMethodInNamespace(name,
		    mixin->classNamespace);
	    if (cmd != nullptr) {
		*clsPtr = mixin;
		*entryPtr = e;
		return cmd;
	    }
	}
	if (e == nullptr) {
	    return nullptr;
	}
	DropDeletedMixin(interp, obj, e->cmdPtr);
    }
}

/*
 *----------------------------------------------------------------------
 *
 * HitOf, HitHolds --
 *
 *	The slot of the order's kept lookups that the name value uses, and
 *	whether that slot answers for the name and still holds.
 *
 *----------------------------------------------------------------------
 */

static inline IvraMixinHit *
HitOf(IvraCmdList *order, Tcl_Obj *nameObj)
{
    uint64_t h = (reinterpret_cast<uintptr_t>(nameObj) >> 4)
	    * UINT64_C(0x9E3779B97F4A7C15);
    return &order->orderInfo->hits[(h >> 40) & (MIXIN_HITS - 1)];
}

static inline bool
AllLive(IvraCmdList *from, IvraCmdList *to)
{
    for (IvraCmdList *e = from; e != to; e = e->next) {
	if (reinterpret_cast<Command *>(e->cmdPtr)->cmdEpoch != 0) {
	    return false;
	}
    }
    return true;
}

static inline bool
HitHolds(const IvraMixinHit *hit, IvraCmdList *order, Tcl_Obj *nameObj,
	unsigned long epoch)
{
    return hit->nameObj == nameObj && hit->epoch == epoch
	    && (hit->cmdPtr == nullptr || hit->cmdPtr->cmdEpoch == 0)
	    && AllLive(order, hit->entry ? hit->entry->next : nullptr);
}

/*
 *----------------------------------------------------------------------
 *
 * NoneAfter --
 *
 *	Whether no class after the entry has the method, as far as can be
 *	told without the search's own clean-up: a deleted class on the way
 *	leaves it unknown (false).
 *
 *----------------------------------------------------------------------
 */

static bool
NoneAfter(IvraCmdList *entry, const char *name)
{
    for (IvraCmdList *e = entry->next; e != nullptr; e = e->next) {
	if (reinterpret_cast<Command *>(e->cmdPtr)->cmdEpoch != 0) {
	    return false;
	}
	IvraClass *mixin = IvraClassOfCommand(e->cmdPtr);
	if (mixin != nullptr && mixin->classNamespace != nullptr
		&& IvraLookupMethodInNamespace(name, mixin->classNamespace)) {
	    return false;
	}
    }
    return true;
}

/*
 *----------------------------------------------------------------------
 *
 * FirstMixinMethod --
 *
 *	FindMixinMethod from the start of the order, for the name value
 *	the call used: answered by the order's kept lookup when it holds,
 *	else searched and kept.
 *
 *	A kept lookup that holds also shows that the order needs no update:
 *	every change of the class graph moves the method epoch as well, and
 *	a change of the registrations discards the order.
 *
 *----------------------------------------------------------------------
 */

static inline IvraMixinHit *
HoldingHit(IvraObject *obj, Tcl_Obj *nameObj, unsigned long epoch)
{
    IvraCmdList *order = obj->mixinList;
    if (!(obj->flags & OBJ_MIXINS_COMPUTED) || order == nullptr) {
	return nullptr;
    }
    IvraMixinHit *hit = HitOf(order, nameObj);
    return HitHolds(hit, order, nameObj, epoch) ? hit : nullptr;
}

static Tcl_Command
FirstMixinMethod(Tcl_Interp *interp, IvraObject *obj, Tcl_Obj *nameObj,
	IvraClass **clsPtr, IvraCmdList **entryPtr)
{
    unsigned long epoch = ivraMethodEpoch.load(std::memory_order_relaxed);
    IvraMixinHit *hit = HoldingHit(obj, nameObj, epoch);
    if (hit != nullptr) {
	*clsPtr = hit->cls;
	*entryPtr = hit->entry;
	return reinterpret_cast<Tcl_Command>(hit->cmdPtr);
    }

    Tcl_Command cmd = FindMixinMethod(interp, obj, TclGetString(nameObj),
	    nullptr, clsPtr, entryPtr);
    if (obj->mixinList == nullptr) {
	return cmd;			/* none, or the search dropped all */
    }
    /* The search may have built the order again. */
    hit = HitOf(obj->mixinList, nameObj);
    Command *cmdPtr = reinterpret_cast<Command *>(cmd);
    Tcl_IncrRefCount(nameObj);
    if (cmdPtr != nullptr) {
	IvraHoldCommand(cmdPtr);
    }
    ReleaseHit(hit);
    *hit = {nameObj, epoch, cmdPtr, *clsPtr, *entryPtr,
	cmdPtr != nullptr && NoneAfter(*entryPtr, TclGetString(nameObj))};
    return cmd;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraMixinResolve --
 *
 *	The mixin stage of a dispatch: pushes a cursor and searches the
 *	called method. When a filter was chosen for the call, a found method
 *	is left for next at the end of the filter chain.
 *
 *	Results:
 *	1 when the cursor stays pushed (popped when the call ends), else 0.
 *
 *----------------------------------------------------------------------
 */

int
IvraMixinResolve(Tcl_Interp *interp, IvraObject *obj, Tcl_Obj *methodName,
	int filterChosen, IvraResolution *res)
{
    IvraClass *cls;
    IvraCmdList *entry;
    Tcl_Command cmd = FirstMixinMethod(interp, obj, methodName, &cls,
	    &entry);
    if (cmd == nullptr) {
	return 0;
    }
    PushMixinCursor(interp, obj, methodName);
    if (!filterChosen) {
	IvraSetCommandRef(&obj->mixinStackTop->currentCmd, entry->cmdPtr);
	obj->mixinStackTop->found = 1;
	res->cmd = cmd;
	res->cls = cls;
	res->isMixin = 1;
    }
    return 1;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraFindNextMixin --
 *
 *	The mixin part of next's search: the following mixin class that
 *	implements the method. A mixin method that finds none reports the
 *	end of the chain (the object's own method comes next).
 *
 *	A method that the mixins did not supply does not continue the
 *	chain: its cursor may belong to an outer call on the same object
 *	(a call whose mixin search found nothing keeps no cursor), and
 *	taking that one's end of chain would run the method again.
 *
 *	The dispatcher's kept lookup of the name, when its epoch still holds
 *	(so the order needs no update either) and it names the cursor's
 *	entry, may tell that the chain ends there.
 *
 *----------------------------------------------------------------------
 */

static inline bool
KnownChainEnd(IvraObject *obj, IvraMixinStack *top, Tcl_Obj *nameObj)
{
    IvraCmdList *order = obj->mixinList;
    if (!(obj->flags & OBJ_MIXINS_COMPUTED) || order == nullptr
	    || top->currentCmd == nullptr) {
	return false;
    }
    const IvraMixinHit *hit = HitOf(order, nameObj);
    return hit->endsChain && hit->nameObj == nameObj
	    && hit->entry->cmdPtr == top->currentCmd
	    && hit->epoch == ivraMethodEpoch.load(std::memory_order_relaxed)
	    && AllLive(hit->entry->next, nullptr);
}

Tcl_Command
IvraFindNextMixin(Tcl_Interp *interp, IvraObject *obj,
	IvraNextSearch *search)
{
    IvraMixinStack *top = IvraMixinTop(interp, obj);
    if (top == nullptr || search->current->frameType == IVRA_FRAME_PLAIN) {
	return nullptr;
    }
    IvraClass *cls;
    IvraCmdList *entry;
    Tcl_Command cmd = KnownChainEnd(obj, top, search->methodName)
	    ? nullptr : FindMixinMethod(interp, obj,
		    TclGetString(search->methodName), top->currentCmd, &cls,
		    &entry);
    if (cmd != nullptr) {
	search->cls = cls;
	search->isMixin = 1;
	search->mixinCursor = entry->cmdPtr;
	return cmd;
    }
    if (top->found) {
	search->endOfMixinChain = 1;
	search->cls = nullptr;
	if (top->calledName == search->methodName
		|| std::strcmp(TclGetString(top->calledName),
			TclGetString(search->methodName)) == 0) {
	    search->calledName = top->calledName;
	}
    }
    return nullptr;
}

/*
 *----------------------------------------------------------------------
 *
 * The methods mixin, instmixin and ismixin --
 *
 *----------------------------------------------------------------------
 */

/*
 *----------------------------------------------------------------------
 *
 * RegisterMixins --
 *
 *	Appends the classes the list names to the registrations, each once.
 *	The first word that names no class ends it with an error; the
 *	classes before it stay registered.
 *
 *----------------------------------------------------------------------
 */

static int
RegisterMixins(Tcl_Interp *interp, IvraCmdList **regsPtr, int n,
	Tcl_Obj *const elems[])
{
    for (int i = 0; i < n; i++) {
	IvraClass *mixin;
	if (IvraGetClassFromValue(interp, elems[i], &mixin) != TCL_OK
		|| mixin->object.cmdToken == nullptr) {
	    return IvraErrBadVal(interp, "a class as mixin",
		    TclGetString(elems[i]));
	}
	IvraCommandListAppend(regsPtr, mixin->object.cmdToken, 1);
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraMixinMethod --
 *
 *	mixin <classes> ?args? -- sets the object's mixin classes.
 *
 *----------------------------------------------------------------------
 */

int
IvraMixinMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraObject *obj = IvraMethodObject(interp, cd, objc, objv, 2, -1,
	    "mixin <classes> ?args?");
    if (obj == nullptr) {
	return TCL_ERROR;
    }
    IvraObjRef keep(objv[1]);
    int n;
    Tcl_Obj **elems;
    if (Tcl_ListObjGetElements(interp, objv[1], &n, &elems) != TCL_OK) {
	return TCL_ERROR;
    }
    if (obj->extras != nullptr) {
	IvraCommandListClear(&obj->extras->objMixins, nullptr);
    }
    obj->flags &= ~OBJ_MIXINS_COMPUTED;
    IvraRequireObjectOpt(obj);
    obj->flags &= ~OBJ_FILTERS_COMPUTED;
    int result = RegisterMixins(interp, &obj->extras->objMixins, n, elems);
    if (result != TCL_OK) {
	return result;
    }
    IvraBuildMixinOrder(interp, obj);
    IvraBuildFilterOrder(interp, obj);
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraInstmixinMethod --
 *
 *	instmixin classList -- sets the mixin classes of all instances of the
 *	class and of its subclasses.
 *
 *----------------------------------------------------------------------
 */

int
IvraInstmixinMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraClass *cl = IvraMethodClass(interp, cd, objc, objv, 2, -1,
	    "instmixin classList");
    if (cl == nullptr) {
	return TCL_ERROR;
    }
    IvraObjRef keep(objv[1]);
    int n;
    Tcl_Obj **elems;
    if (Tcl_ListObjGetElements(interp, objv[1], &n, &elems) != TCL_OK) {
	return TCL_ERROR;
    }
    if (cl->extras != nullptr) {
	IvraCommandListClear(&cl->extras->classMixins, nullptr);
    }
    ResetInstancesBelow(cl);
    IvraResetFilterOrdersBelow(interp, cl);
    IvraRequireClassOpt(cl);
    return RegisterMixins(interp, &cl->extras->classMixins, n, elems);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraIsmixinMethod --
 *
 *	ismixin <className> -- whether the class is in the object's mixin
 *	order (registered, or an ancestor of a registered one).
 *
 *----------------------------------------------------------------------
 */

int
IvraIsmixinMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraObject *obj = IvraMethodObject(interp, cd, objc, objv, 2, 2,
	    "ismixin <className>");
    if (obj == nullptr) {
	return TCL_ERROR;
    }
    IvraUpdateMixinOrder(interp, obj);
    int answer = 0;
    IvraClass *cl;
    if ((obj->flags & OBJ_HAS_MIXINS)
	    && IvraGetClassFromValue(interp, objv[1], &cl) == TCL_OK) {
	for (IvraCmdList *e = obj->mixinList; e != nullptr && !answer;
		e = e->next) {
	    answer = IvraClassOfCommand(e->cmdPtr) == cl;
	}
    }
    Tcl_SetObjResult(interp, IvraGlobalName(interp,
	    answer ? IVRA_ONE : IVRA_ZERO));
    return TCL_OK;
}
