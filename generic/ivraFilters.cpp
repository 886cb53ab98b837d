/*
 * ivraFilters.cpp --
 *
 *	Filters: methods that intercept every call on an object and pass it
 *	on with next, registered per object (filter) or per class for all
 *	its instances (instfilter), each optionally guarded by conditions.
 *
 *	From the registrations each object derives its filter order, a
 *	cached command list whose entries carry copies of the guards. A call
 *	that enters the chain pushes a node on the object's filter stack;
 *	the node's cursor is the filter reached so far, and next moves it on
 *	until the order is exhausted and the called method runs.
 *
 *	This file also runs the intercept hooks of the dispatcher and of
 *	next: the filter stage first, then the mixin halves of ivraMixins.cpp.
 *	Objects without filters or mixins never get here.
 */

#include "ivraInt.h"

#include <cstring>

/*
 * One node per call on the object that went through the filter stage.
 * The values are held; the cursor holds a command reference, so that a
 * filter deleted while it runs can still be compared and passed over.
 */
struct IvraFilterStack {
    Tcl_Command currentCmd;		/* the filter reached so far, or NULL */
    unsigned short filterChosen;	/* the dispatcher chose a filter */
    Tcl_Obj *calledProc;		/* the intercepted method's name */
    Tcl_Obj *filterName;		/* the chosen filter's name, or NULL */
    Tcl_Obj *callingProc;		/* the caller's method, or "" */
    Tcl_Obj *callingClass;		/* the caller's class, or "" */
    Tcl_Obj *callingObject;		/* the caller's object, or "" */
    ExecEnv *execEnv;			/* the coroutine (or main) of the call */
    IvraFilterStack *next;
};


/*
 *----------------------------------------------------------------------
 *
 * Guard lists --
 *
 *	A registration's or an order entry's client data is its guard list
 *	(NULL: unguarded). AddGuard puts a guard at the front; FreeGuards is
 *	the free function of filter command lists.
 *
 *----------------------------------------------------------------------
 */

static inline IvraTclObjList *
GuardsOf(IvraCmdList *entry)
{
    return static_cast<IvraTclObjList *>(entry->clientData);
}

static void
AddGuard(IvraCmdList *entry, Tcl_Obj *guard)
{
    IvraTclObjList *node = static_cast<IvraTclObjList *>(
	    IvraAlloc(sizeof(IvraTclObjList)));
    node->content = guard;
    Tcl_IncrRefCount(guard);
    node->nextPtr = GuardsOf(entry);
    entry->clientData = node;
}

static void
FreeGuards(IvraCmdList *entry)
{
    IvraDeleteTclObjList(GuardsOf(entry));
    entry->clientData = nullptr;
}

/*
 *----------------------------------------------------------------------
 *
 * CopyGuards --
 *
 *	Copies the guards of from (a new reference each) to the front of to.
 *
 *----------------------------------------------------------------------
 */

static void
CopyGuards(IvraCmdList *to, IvraCmdList *from)
{
    for (IvraTclObjList *g = GuardsOf(from); g != nullptr; g = g->nextPtr) {
	AddGuard(to, g->content);
    }
}

/*
 *----------------------------------------------------------------------
 *
 * NamespaceClass --
 *
 *	The class whose method namespace holds a live command, or NULL for
 *	a per-object method. With ownersClass, a per-object method gives
 *	the class of the object owning the namespace.
 *
 *----------------------------------------------------------------------
 */

static IvraClass *
NamespaceClass(Tcl_Command cmd, bool ownersClass)
{
    Command *cmdPtr = reinterpret_cast<Command *>(cmd);
    if (cmdPtr->cmdEpoch != 0 || cmdPtr->nsPtr == nullptr) {
	return nullptr;
    }
    Tcl_Namespace *nsPtr = reinterpret_cast<Tcl_Namespace *>(cmdPtr->nsPtr);
    IvraClass *cl = IvraNamespaceClass(nsPtr);
    if (cl != nullptr || !ownersClass) {
	return cl;
    }
    IvraObject *owner = IvraNamespaceObject(nsPtr);
    return owner ? owner->objClass : nullptr;
}

/*
 *----------------------------------------------------------------------
 *
 * ForEachRegistrationList --
 *
 *	Visits the filter registration lists that apply to the object, in
 *	the order they contribute to its filter order: the instfilters of
 *	its mixin classes, its own filters, the instfilters of its class
 *	precedence order. visit(list, class or NULL) returns false to stop.
 *
 *----------------------------------------------------------------------
 */

template <typename Visit>
static void
ForEachRegistrationList(Tcl_Interp *interp, IvraObject *obj, Visit visit)
{
    IvraUpdateMixinOrder(interp, obj);
    for (IvraCmdList *m = obj->mixinList; m != nullptr; m = m->next) {
	IvraClass *cl = IvraClassOfCommand(m->cmdPtr);
	if (cl != nullptr && cl->extras != nullptr
		&& !visit(&cl->extras->classFilters, cl)) {
	    return;
	}
    }
    if (obj->extras != nullptr
	    && !visit(&obj->extras->objFilters, static_cast<IvraClass *>(
		    nullptr))) {
	return;
    }
    if (obj->objClass == nullptr) {
	return;
    }
    for (IvraClasses *c = IvraComputePrecedence(obj->objClass); c != nullptr;
	    c = c->next) {
	if (c->cls->extras != nullptr
		&& !visit(&c->cls->extras->classFilters, c->cls)) {
	    return;
	}
    }
}

/*
 *----------------------------------------------------------------------
 *
 * LookupFilterByName --
 *
 *	The method a filter name denotes for a registration on obj (then cl
 *	is its class) or on the class cl alone (obj NULL): the first of the
 *	registered mixin classes (each the class of its registered command,
 *	wherever it lives), the class's instmixins, the object's own methods, the class's
 *	precedence order and the metaclass's precedence order that holds a
 *	method of that name.
 *
 *----------------------------------------------------------------------
 */

static bool
SearchMixinRegistrations(IvraCmdList *mixins, const char *name,
	Tcl_Command *cmdPtr)
{
    for (; mixins != nullptr; mixins = mixins->next) {
	IvraClass *mc = IvraClassOfCommand(mixins->cmdPtr);
	if (mc != nullptr && IvraSearchPrecedenceForMethod(
		IvraComputePrecedence(mc), name, cmdPtr) != nullptr) {
	    return true;
	}
    }
    return false;
}

static Tcl_Command
LookupFilterByName(const char *name, IvraObject *obj, IvraClass *cl)
{
    Tcl_Command cmd = nullptr;

    if (obj != nullptr && obj->extras != nullptr && SearchMixinRegistrations(
	    obj->extras->objMixins, name, &cmd)) {
	return cmd;
    }
    if (cl == nullptr) {
	return nullptr;
    }
    if (cl->extras != nullptr && SearchMixinRegistrations(
	    cl->extras->classMixins, name, &cmd)) {
	return cmd;
    }
    if (obj != nullptr && obj->objNamespace != nullptr) {
	cmd = IvraLookupMethodInNamespace(name, obj->objNamespace);
	if (cmd != nullptr) {
	    return cmd;
	}
    }
    if (IvraSearchPrecedenceForMethod(IvraComputePrecedence(cl), name, &cmd)
	    == nullptr && cl->object.objClass != nullptr) {
	IvraSearchPrecedenceForMethod(
		IvraComputePrecedence(cl->object.objClass), name, &cmd);
    }
    return cmd;
}

/*
 *----------------------------------------------------------------------
 *
 * InheritGuards --
 *
 *	Gives a new order entry the guards of its command's registrations:
 *	all of them, unless one registration met is unguarded (then the
 *	filter is unguarded). A command with no guarded registration, such
 *	as an implementation a registered filter shadows, takes the guards
 *	of the first order entry of the same name.
 *
 *----------------------------------------------------------------------
 */

static void
InheritGuards(Tcl_Interp *interp, IvraObject *obj, IvraCmdList *entry)
{
    bool added = false, unguarded = false;

    ForEachRegistrationList(interp, obj, [&](IvraCmdList **regs, IvraClass *) {
	IvraCmdList *r = IvraCommandListFind(*regs, entry->cmdPtr);
	if (r == nullptr) {
	    return true;
	}
	if (GuardsOf(r) == nullptr) {
	    unguarded = true;
	    return false;
	}
	CopyGuards(entry, r);
	added = true;
	return true;
    });
    if (unguarded) {
	FreeGuards(entry);
	return;
    }
    if (!added) {
	IvraCmdList *same = IvraCommandListFindName(obj->filterList,
		Tcl_GetCommandName(interp, entry->cmdPtr));
	if (same != nullptr && same != entry) {
	    CopyGuards(entry, same);
	}
    }
}

/*
 *----------------------------------------------------------------------
 *
 * ExpandRegistrations --
 *
 *	Appends a registration list to the full list of a filter order:
 *	each registered command, followed by the same-named methods of the
 *	classes after its defining class (the implementations it shadows,
 *	reached from it by next). Registrations of deleted commands go.
 *
 *----------------------------------------------------------------------
 */

static void
ExpandRegistrations(Tcl_Interp *interp, IvraCmdList **regs,
	IvraCmdList **full)
{
    IvraCommandListPrune(regs, FreeGuards);
    for (IvraCmdList *r = *regs; r != nullptr; r = r->next) {
	IvraCommandListAppend(full, r->cmdPtr, 0);
	IvraClass *definer = NamespaceClass(r->cmdPtr, true);
	if (definer == nullptr) {
	    continue;
	}
	const char *name = Tcl_GetCommandName(interp, r->cmdPtr);
	IvraClasses *order = IvraComputePrecedence(definer);
	for (IvraClasses *c = order ? order->next : nullptr; c != nullptr;
		c = c->next) {
	    Tcl_Command cmd = c->cls->classNamespace == nullptr ? nullptr
		    : IvraLookupMethodInNamespace(name, c->cls->classNamespace);
	    if (cmd != nullptr) {
		IvraCommandListAppend(full, cmd, 0);
	    }
	}
    }
}

/*
 *----------------------------------------------------------------------
 *
 * IvraBuildFilterOrder, IvraUpdateFilterOrder --
 *
 *	Compute the object's filter order from the registrations that
 *	apply to it; a command met several times keeps its last place.
 *	IvraUpdateFilterOrder does so only when the cached order is stale.
 *	A released record gets none, as it gets no mixin order.
 *
 *----------------------------------------------------------------------
 */

void
IvraBuildFilterOrder(Tcl_Interp *interp, IvraObject *obj)
{
    IvraCmdList *full = nullptr;

    IvraCommandListClear(&obj->filterList, FreeGuards);
    if (obj->flags & OBJ_DELETED) {
	return;
    }
    ForEachRegistrationList(interp, obj, [&](IvraCmdList **regs, IvraClass *) {
	ExpandRegistrations(interp, regs, &full);
	return true;
    });
    for (IvraCmdList *f = full; f != nullptr; f = f->next) {
	if (IvraCommandListFind(f->next, f->cmdPtr) == nullptr) {
	    InheritGuards(interp, obj,
		    IvraCommandListAppend(&obj->filterList, f->cmdPtr, 0));
	}
    }
    IvraCommandListClear(&full, nullptr);
    obj->flags |= OBJ_FILTERS_COMPUTED;
    if (obj->filterList != nullptr) {
	obj->flags |= OBJ_HAS_FILTERS;
    } else {
	obj->flags &= ~OBJ_HAS_FILTERS;
    }
}

void
IvraUpdateFilterOrder(Tcl_Interp *interp, IvraObject *obj)
{
    if (!(obj->flags & OBJ_FILTERS_COMPUTED)) {
	IvraBuildFilterOrder(interp, obj);
    }
}

/*
 *----------------------------------------------------------------------
 *
 * ResolveFiltersAgain, IvraResetFilterOrdersBelow --
 *
 *	After a change that can alter which method a filter name denotes
 *	(methods, instfilters, instmixins or superclasses of a class), the
 *	registrations of the class and of everything below it are looked
 *	up again by name, and the filter orders of their instances become
 *	stale. A registration whose name no longer denotes a method goes.
 *
 *----------------------------------------------------------------------
 */

static void
ResolveFiltersAgain(Tcl_Interp *interp, IvraCmdList **regs, IvraObject *obj,
	IvraClass *cl)
{
    IvraCommandListPrune(regs, FreeGuards);
    for (IvraCmdList *r = *regs, *next; r != nullptr; r = next) {
	next = r->next;
	Tcl_Command cmd = LookupFilterByName(
		Tcl_GetCommandName(interp, r->cmdPtr), obj, cl);
	if (cmd == nullptr) {
	    IvraCommandListRemove(regs, r->cmdPtr, FreeGuards);
	} else if (cmd != r->cmdPtr) {
	    IvraHoldCommand(reinterpret_cast<Command *>(cmd));
	    IvraReleaseCommand(reinterpret_cast<Command *>(r->cmdPtr));
	    r->cmdPtr = cmd;
	}
    }
}

static void
ForgetFilterOrder(IvraObject *obj)
{
    IvraCommandListClear(&obj->filterList, FreeGuards);
    obj->flags &= ~(OBJ_FILTERS_COMPUTED | OBJ_HAS_FILTERS);
}

void
IvraResetFilterOrdersBelow(Tcl_Interp *interp, IvraClass *cl)
{
    IvraClasses *deps = IvraDependentsOf(cl);
    for (IvraClasses *d = deps; d != nullptr; d = d->next) {
	IvraClass *dc = d->cls;
	if (dc->extras != nullptr) {
	    ResolveFiltersAgain(interp, &dc->extras->classFilters, nullptr, dc);
	}
	Tcl_HashSearch search;
	for (Tcl_HashEntry *h = Tcl_FirstHashEntry(&dc->instanceTable,
		&search); h != nullptr; h = Tcl_NextHashEntry(&search)) {
	    IvraObject *inst = reinterpret_cast<IvraObject *>(
		    Tcl_GetHashKey(&dc->instanceTable, h));
	    ForgetFilterOrder(inst);
	    if (inst->extras != nullptr) {
		ResolveFiltersAgain(interp, &inst->extras->objFilters, inst,
			inst->objClass);
	    }
	}
    }
    IvraRemoveClasses(deps);
}

/*
 *----------------------------------------------------------------------
 *
 * ForgetMixinUsersOrders --
 *
 *	The instfilters of a class also join the filter orders of objects
 *	that have it, or a class below it, as a mixin class; when they
 *	change, those orders become stale too. Objects do not know who
 *	mixes them in, so all are looked at (instfilter changes are rare).
 *
 *----------------------------------------------------------------------
 */

static void
ForgetMixinUsersOrders(Tcl_Interp *interp, IvraClass *cl)
{
    IvraClass *root = IvraState(interp)->rootClass;
    if (root == nullptr) {
	return;
    }
    IvraClasses *below = IvraDependentsOf(cl);
    IvraClasses *all = IvraDependentsOf(root);

    for (IvraClasses *c = all; c != nullptr; c = c->next) {
	Tcl_HashSearch search;
	for (Tcl_HashEntry *h = Tcl_FirstHashEntry(&c->cls->instanceTable,
		&search); h != nullptr; h = Tcl_NextHashEntry(&search)) {
	    IvraObject *inst = reinterpret_cast<IvraObject *>(
		    Tcl_GetHashKey(&c->cls->instanceTable, h));
	    for (IvraCmdList *m = inst->mixinList; m != nullptr; m = m->next) {
		IvraClass *mc = IvraClassOfCommand(m->cmdPtr);
		IvraClasses *b = below;
		while (b != nullptr && b->cls != mc) {
		    b = b->next;
		}
		if (mc != nullptr && b != nullptr) {
		    ForgetFilterOrder(inst);
		    break;
		}
	    }
	}
    }
    IvraRemoveClasses(all);
    IvraRemoveClasses(below);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraRemoveClassFilters --
 *
 *	Unregisters, on the class, everything below it and their instances,
 *	the filters whose methods the class definer defines: after a change
 *	of superclasses they are no longer methods of those objects.
 *
 *----------------------------------------------------------------------
 */

static void
RemoveDefinedBy(IvraCmdList **regs, Tcl_Namespace *ns)
{
    for (IvraCmdList *r = *regs, *next; r != nullptr; r = next) {
	next = r->next;
	Command *cmdPtr = reinterpret_cast<Command *>(r->cmdPtr);
	if (cmdPtr->cmdEpoch == 0
		&& reinterpret_cast<Tcl_Namespace *>(cmdPtr->nsPtr) == ns) {
	    IvraCommandListRemove(regs, r->cmdPtr, FreeGuards);
	}
    }
}

void
IvraRemoveClassFilters(IvraClass *cl, IvraClass *definer)
{
    if (definer->classNamespace == nullptr) {
	return;
    }
    IvraClasses *deps = IvraDependentsOf(cl);
    for (IvraClasses *d = deps; d != nullptr; d = d->next) {
	if (d->cls->extras != nullptr) {
	    RemoveDefinedBy(&d->cls->extras->classFilters,
		    definer->classNamespace);
	}
	Tcl_HashSearch search;
	for (Tcl_HashEntry *h = Tcl_FirstHashEntry(&d->cls->instanceTable,
		&search); h != nullptr; h = Tcl_NextHashEntry(&search)) {
	    IvraObject *inst = reinterpret_cast<IvraObject *>(
		    Tcl_GetHashKey(&d->cls->instanceTable, h));
	    if (inst->extras != nullptr) {
		RemoveDefinedBy(&inst->extras->objFilters,
			definer->classNamespace);
	    }
	}
    }
    IvraRemoveClasses(deps);
}

/*
 *----------------------------------------------------------------------
 *
 * The filter stack --
 *
 *	Calls on one object nest, except across coroutines: a call
 *	suspended in one may end while a later call, made in another, is
 *	still running. So a call's node is the topmost one of its own
 *	execution environment.
 *
 *----------------------------------------------------------------------
 */

static IvraFilterStack *
TopNode(Tcl_Interp *interp, IvraObject *obj)
{
    ExecEnv *env = reinterpret_cast<Interp *>(interp)->execEnvPtr;
    for (IvraFilterStack *n = obj->filterStackTop; n != nullptr; n = n->next) {
	if (n->execEnv == env) {
	    return n;
	}
    }
    return obj->filterStackTop;
}

static IvraFilterStack *
PushFilterCursor(Tcl_Interp *interp, IvraObject *obj, Tcl_Obj *calledProc)
{
    IvraCallStackEntry *e = IvraCurrentCallStackEntry(interp);
    Tcl_Obj *empty = IvraGlobalName(interp, IVRA_EMPTY);
    IvraFilterStack *node = static_cast<IvraFilterStack *>(IvraPoolAlloc(
	    &IvraState(interp)->filterNodes, sizeof(IvraFilterStack)));

    node->calledProc = calledProc;
    node->callingProc = e->methodName ? e->methodName : empty;
    node->callingClass = e->cls ? e->cls->object.nameObj : empty;
    node->callingObject = e->self ? e->self->nameObj : empty;
    Tcl_IncrRefCount(node->calledProc);
    Tcl_IncrRefCount(node->callingProc);
    Tcl_IncrRefCount(node->callingClass);
    Tcl_IncrRefCount(node->callingObject);
    node->execEnv = reinterpret_cast<Interp *>(interp)->execEnvPtr;
    node->next = obj->filterStackTop;
    obj->filterStackTop = node;
    return node;
}

static void
FreeNode(Tcl_Interp *interp, IvraFilterStack *node)
{
    IvraSetCommandRef(&node->currentCmd, nullptr);
    if (node->filterName != nullptr) {
	Tcl_DecrRefCount(node->filterName);
    }
    Tcl_DecrRefCount(node->calledProc);
    Tcl_DecrRefCount(node->callingProc);
    Tcl_DecrRefCount(node->callingClass);
    Tcl_DecrRefCount(node->callingObject);
    IvraRuntimeState *rs = IvraState(interp);
    IvraPoolFree(rs ? &rs->filterNodes : nullptr, node,
	    sizeof(IvraFilterStack));
}

static void
PopFilterCursor(Tcl_Interp *interp, IvraObject *obj)
{
    IvraFilterStack *node = TopNode(interp, obj);
    IvraFilterStack **link = &obj->filterStackTop;
    while (*link != node) {
	link = &(*link)->next;
    }
    *link = node->next;
    FreeNode(interp, node);
}

/*
 *----------------------------------------------------------------------
 *
 * FindFilterMethod --
 *
 *	The filter order entry that follows the cursor in the object's
 *	filter order, passing over filters already running on the object
 *	in the call's chain. A deleted filter command met on the way is
 *	unregistered everywhere it applies and the order recomputed.
 *
 *----------------------------------------------------------------------
 */

/*
 *----------------------------------------------------------------------
 *
 * RunningAsActiveFilter --
 *
 *	Whether cmd runs as an active filter of obj in the call chain of
 *	the new call. A filter suspended in another coroutine is no caller
 *	of this call; nor is the filter that started the running coroutine,
 *	whose body runs at the global level, outside the filter's frames.
 *
 *----------------------------------------------------------------------
 */

static bool
RunningAsActiveFilter(Tcl_Interp *interp, IvraObject *obj, Tcl_Command cmd)
{
    return IvraAnyEntryFrom(IvraTopCallStackEntry(interp),
	    [obj, cmd](IvraCallStackEntry *e) {
	return e->self == obj && e->cmdToken == cmd
		&& e->frameType == IVRA_FRAME_ACTIVE_FILTER;
    });
}

static void
DropDeletedFilter(Tcl_Interp *interp, IvraObject *obj, Tcl_Command cmd)
{
    Command *cmdPtr = reinterpret_cast<Command *>(cmd);
    IvraHoldCommand(cmdPtr);		/* the order's reference goes */
    ForEachRegistrationList(interp, obj, [&](IvraCmdList **regs,
	    IvraClass *cl) {
	IvraCommandListRemove(regs, cmd, FreeGuards);
	if (cl != nullptr) {
	    IvraResetFilterOrdersBelow(interp, cl);
	}
	return true;
    });
    ForgetFilterOrder(obj);
    IvraReleaseCommand(cmdPtr);
}

static IvraCmdList *
FindFilterMethod(Tcl_Interp *interp, IvraObject *obj, IvraFilterStack *node)
{
    Tcl_Command cursor = node->currentCmd;

    for (;;) {
	IvraUpdateFilterOrder(interp, obj);
	IvraCmdList *f = obj->filterList;
	if (cursor != nullptr) {
	    while (f != nullptr && f->cmdPtr != cursor) {
		f = f->next;
	    }
	    if (f == nullptr) {
		return nullptr;
	    }
	    f = f->next;
	}
	if (f == nullptr) {
	    return nullptr;
	}
	if (reinterpret_cast<Command *>(f->cmdPtr)->cmdEpoch != 0) {
	    DropDeletedFilter(interp, obj, f->cmdPtr);
	    continue;
	}
	if (RunningAsActiveFilter(interp, obj, f->cmdPtr)) {
	    cursor = f->cmdPtr;
	    continue;
	}
	return f;
    }
}

/*
 *----------------------------------------------------------------------
 *
 * ChainEndedDone --
 *
 *	NR callback after a filter chain: when the chain ended without a
 *	method (next gave IVRA_NO_METHOD, which ended the filters), the
 *	call is retried as "unknown", as for any call that finds no method;
 *	a retry that misses as well is the dispatch error, and so is a miss
 *	on a class that is not to create objects for unknown methods.
 *
 *----------------------------------------------------------------------
 */

static int
FreeWords(ClientData data[], Tcl_Interp *, int result)
{
    ckfree(data[0]);
    return result;
}

static int
ChainEndedDone(ClientData data[], Tcl_Interp *interp, int result)
{
    IvraObject *obj = static_cast<IvraObject *>(data[0]);
    Tcl_Obj *const *objv = static_cast<Tcl_Obj *const *>(data[1]);
    int objc = static_cast<int>(reinterpret_cast<intptr_t>(data[2]));
    int flags = static_cast<int>(reinterpret_cast<intptr_t>(data[3]));
    IvraRecordRef keep(obj);

    IvraReleaseObject(obj);
    if (result != IVRA_NO_METHOD) {
	return result;
    }
    Tcl_ResetResult(interp);
    if (std::strcmp(TclGetString(objv[1]), ivraNames[IVRA_UNKNOWN]) == 0
	    || obj->liveInterp == nullptr || ((obj->flags & OBJ_IS_CLASS)
		&& (flags & DISPATCH_NO_CLASS_UNKNOWN))) {
	Tcl_AppendResult(interp, TclGetString(objv[0]),
		": unable to dispatch method '",
		TclGetString(objv[objc > 2 ? 2 : 1]), "'",
		static_cast<char *>(nullptr));
	return TCL_ERROR;
    }
    Tcl_Obj **retry = static_cast<Tcl_Obj **>(
	    ckalloc(sizeof(Tcl_Obj *) * (objc + 1)));
    retry[0] = objv[0];
    retry[1] = IvraGlobalName(interp, IVRA_UNKNOWN);
    std::memcpy(retry + 2, objv + 1, sizeof(Tcl_Obj *) * (objc - 1));
    Tcl_NRAddCallback(interp, FreeWords, retry, nullptr, nullptr, nullptr);
    return IvraDispatchAs(obj, interp, retry[0], objc + 1, retry, flags);
}

/*
 *----------------------------------------------------------------------
 *
 * WatchChainEnd --
 *
 *	Arranges ChainEndedDone for a call a filter intercepts. The call's
 *	words stay valid until the call's own callbacks have run.
 *
 *----------------------------------------------------------------------
 */

static void
WatchChainEnd(Tcl_Interp *interp, IvraObject *obj, int objc,
	Tcl_Obj *const objv[], int flags)
{
    IvraRetainObject(obj);
    Tcl_NRAddCallback(interp, ChainEndedDone, obj,
	    const_cast<Tcl_Obj **>(objv),
	    reinterpret_cast<ClientData>(static_cast<intptr_t>(objc)),
	    reinterpret_cast<ClientData>(static_cast<intptr_t>(flags)));
}

/*
 *----------------------------------------------------------------------
 *
 * IvraResolveFilter --
 *
 *	The dispatcher's filter stage for a call of objv[1] on obj: starts
 *	a chain unless a guard is being evaluated or the call comes straight
 *	from a filter running on the object (a filter's own calls on its
 *	object pass through none of its filters). The chosen filter runs
 *	under its own name, as an active filter; the mixin stage then only
 *	prepares the mixin cursor for the end of the chain.
 *
 * Results:
 *	1 when a filter was chosen (its cursor stays pushed), else 0.
 *
 *----------------------------------------------------------------------
 */

static bool
CalledByOwnFilter(Tcl_Interp *interp, IvraObject *obj)
{
    IvraCallStackEntry *e = IvraCurrentCallStackEntry(interp);
    return e->self == obj && e->frameType == IVRA_FRAME_ACTIVE_FILTER;
}

int
IvraResolveFilter(Tcl_Interp *interp, IvraObject *obj, int objc,
	Tcl_Obj *const objv[], int flags, IvraResolution *res)
{
    constexpr unsigned short both = OBJ_FILTERS_COMPUTED | OBJ_HAS_FILTERS;
    int filterChosen = 0;

    if ((obj->flags & both) == both && IvraState(interp)->guardEvalDepth == 0
	    && !CalledByOwnFilter(interp, obj)) {
	IvraFilterStack *node = PushFilterCursor(interp, obj, objv[1]);
	IvraCmdList *filter = FindFilterMethod(interp, obj, node);
	if (filter != nullptr) {
	    Tcl_Command cmd = filter->cmdPtr;
	    IvraSetCommandRef(&node->currentCmd, cmd);
	    node->filterChosen = 1;
	    res->cmd = cmd;
	    res->cls = NamespaceClass(cmd, false);
	    /*
	     * The node holds the name: resolving the mixins below may
	     * rebuild the filter order, and the entry with it.
	     */
	    node->filterName = IvraCommandListName(interp, filter);
	    Tcl_IncrRefCount(node->filterName);
	    res->calledName = node->filterName;
	    res->isFilter = 1;
	    res->pushed |= IVRA_PUSHED_FILTER;
	    filterChosen = 1;
	    WatchChainEnd(interp, obj, objc, objv, flags);
	} else {
	    PopFilterCursor(interp, obj);
	}
    }
    return filterChosen;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraEndFilter, IvraPopInterceptStacks --
 *
 *	Pop the filter cursor one dispatch pushed (IvraEndIntercept); pop
 *	everything (the object goes).
 *	Filters of the object may still be running then (when its command
 *	is deleted under them): their entries stop being filter entries,
 *	as the facts they would report are gone with the stack.
 *
 *----------------------------------------------------------------------
 */

void
IvraEndFilter(Tcl_Interp *interp, IvraObject *obj)
{
    if (obj->filterStackTop != nullptr) {
	PopFilterCursor(interp, obj);
    }
}

void
IvraPopInterceptStacks(Tcl_Interp *interp, IvraObject *obj)
{
    IvraAnyCallStackEntry(IvraState(interp), [obj](IvraCallStackEntry *e) {
	if (e->self == obj && e->filterStackEntry != nullptr) {
	    e->filterStackEntry = nullptr;
	    e->frameType = IVRA_FRAME_PLAIN;
	}
	return false;
    });
    while (obj->mixinStackTop != nullptr) {
	IvraPopMixinCursor(interp, obj);
    }
    while (obj->filterStackTop != nullptr) {
	IvraFilterStack *node = obj->filterStackTop;
	obj->filterStackTop = node->next;
	FreeNode(interp, node);
    }
}

/*
 *----------------------------------------------------------------------
 *
 * IvraFindNextIntercept, IvraAdvanceIntercept --
 *
 *	next's view of the chains. Inside the filter chain (the method
 *	calling next is the filter at the cursor) the next filter is
 *	searched; when none is left, the chain ends and the search goes on
 *	with the intercepted method's name. A method the filter merely
 *	calls is outside the chain and continues with its own next. Then
 *	the mixin chain. IvraAdvanceIntercept moves the cursors once next
 *	has decided, and marks the calling filter as waiting.
 *
 *----------------------------------------------------------------------
 */

static bool
AtCursor(IvraFilterStack *node, IvraNextSearch *search)
{
    return node != nullptr && node->currentCmd != nullptr
	    && node->currentCmd == search->method;
}

Tcl_Command
IvraFindNextIntercept(Tcl_Interp *interp, IvraObject *obj,
	IvraNextSearch *search)
{
    /* The searches bring the orders up to date themselves. */
    IvraFilterStack *node = TopNode(interp, obj);
    if (AtCursor(node, search)) {
	IvraCmdList *filter = FindFilterMethod(interp, obj, node);
	if (filter != nullptr) {
	    Tcl_Command cmd = filter->cmdPtr;
	    search->methodName = IvraCommandListName(interp, filter);
	    search->cls = NamespaceClass(cmd, false);
	    search->isFilter = 1;
	    search->filterCursor = cmd;
	    return cmd;
	}
	if (node->filterChosen) {
	    search->endOfFilterChain = 1;
	    search->methodName = node->calledProc;
	    search->calledName = node->calledProc;
	    search->cls = nullptr;
	}
    }
    if (obj->mixinStackTop == nullptr) {
	return nullptr;
    }
    return IvraFindNextMixin(interp, obj, search);
}

void
IvraAdvanceIntercept(Tcl_Interp *interp, IvraObject *obj,
	IvraCallStackEntry *e, IvraNextSearch *search)
{
    IvraFilterStack *node = TopNode(interp, obj);
    if (node != nullptr) {
	if (e->frameType == IVRA_FRAME_ACTIVE_FILTER
		&& e->filterStackEntry == node) {
	    e->frameType = IVRA_FRAME_INACTIVE_FILTER;
	}
	if (search->endOfFilterChain) {
	    node->filterChosen = 0;
	}
	if (search->isFilter) {
	    IvraSetCommandRef(&node->currentCmd, search->filterCursor);
	}
    }
    if (obj->mixinStackTop != nullptr) {
	IvraAdvanceMixin(interp, obj, search);
    }
}

/*
 *----------------------------------------------------------------------
 *
 * IvraRunFilterGuard --
 *
 *	The guards of an active filter call, evaluated in the object's
 *	variable context after the filter's call-stack entry is pushed:
 *	TCL_OK when one holds (or there are none), IVRA_CONDITION_FALSE
 *	when none does, TCL_ERROR with the guard error. Methods called by
 *	a guard pass through no filters. The guards are held while they
 *	run, since a guard may change the registrations, and so is the
 *	filter's command: a guard that deletes the filter (and with it the
 *	procedure about to run) makes the intercepted call fail.
 *
 *----------------------------------------------------------------------
 */

enum { GUARDS_ON_STACK = 8 };

static int
RunGuards(Tcl_Interp *interp, Tcl_Obj *const guards[], int n)
{
    IvraRuntimeState *rs = IvraState(interp);

    for (int i = 0; i < n; i++) {
	rs->guardEvalDepth++;
	int code = IvraEvaluateCondition(interp, guards[i]);
	rs->guardEvalDepth--;
	if (code == TCL_OK) {
	    return TCL_OK;
	}
	if (code == TCL_ERROR) {
	    IvraObjRef msg(Tcl_GetObjResult(interp));
	    IvraErrorCodeKeep keep(interp);
	    return IvraVarErrMsg(interp, "Filter Guard Error: '",
		    TclGetString(guards[i]), "'\n\n", TclGetString(msg.get()),
		    static_cast<char *>(nullptr));
	}
    }
    return IVRA_CONDITION_FALSE;
}

int
IvraRunFilterGuard(Tcl_Interp *interp, IvraObject *obj, Tcl_Command cmd)
{
    IvraUpdateFilterOrder(interp, obj);
    IvraCmdList *entry = IvraCommandListFind(obj->filterList, cmd);
    if (entry == nullptr || GuardsOf(entry) == nullptr) {
	return TCL_OK;
    }

    Tcl_Obj *onStack[GUARDS_ON_STACK];
    int n = 0;
    for (IvraTclObjList *g = GuardsOf(entry); g != nullptr; g = g->nextPtr) {
	n++;
    }
    Tcl_Obj **guards = n <= GUARDS_ON_STACK ? onStack
	    : static_cast<Tcl_Obj **>(ckalloc(sizeof(Tcl_Obj *) * n));
    n = 0;
    for (IvraTclObjList *g = GuardsOf(entry); g != nullptr; g = g->nextPtr) {
	guards[n] = g->content;
	Tcl_IncrRefCount(guards[n++]);
    }
    Command *cmdPtr = reinterpret_cast<Command *>(cmd);
    IvraHoldCommand(cmdPtr);
    int result;
    {
	IvraObjectScope scope(interp, obj);
	result = RunGuards(interp, guards, n);
    }
    if (result != TCL_ERROR && (cmdPtr->flags & CMD_IS_DELETED)) {
	result = IvraVarErrMsg(interp, IvraObjName(obj),
		": unable to dispatch method '",
		TclGetString(IvraTopCallStackEntry(interp)->objv[0]), "'",
		static_cast<char *>(nullptr));
    }
    IvraReleaseCommand(cmdPtr);
    for (int i = 0; i < n; i++) {
	Tcl_DecrRefCount(guards[i]);
    }
    if (guards != onStack) {
	ckfree(guards);
    }
    return result;
}

/*
 *----------------------------------------------------------------------
 *
 * Facts of a filter call for self --
 *
 *	calledproc, callingproc/class/object and filterreg of a filter's
 *	call-stack entry.
 *
 *----------------------------------------------------------------------
 */

Tcl_Obj *
IvraFilterCalledProc(IvraCallStackEntry *e)
{
    return e->filterStackEntry->calledProc;
}

Tcl_Obj *
IvraFilterCallingContext(IvraCallStackEntry *e, int which)
{
    IvraFilterStack *node = e->filterStackEntry;
    return which == 0 ? node->callingProc
	    : which == 1 ? node->callingClass : node->callingObject;
}

int
IvraFilterRegistration(Tcl_Interp *interp, IvraObject *obj,
	IvraCallStackEntry *e)
{
    Tcl_Obj *owner = nullptr;
    IvraName kind = IVRA_FILTER;

    if (obj->extras != nullptr
	    && IvraCommandListFind(obj->extras->objFilters, e->cmdToken)) {
	owner = obj->nameObj;
    } else if (obj->objClass != nullptr) {
	for (IvraClasses *c = IvraComputePrecedence(obj->objClass);
		c != nullptr; c = c->next) {
	    if (c->cls->extras != nullptr && IvraCommandListFind(
		    c->cls->extras->classFilters, e->cmdToken)) {
		owner = c->cls->object.nameObj;
		kind = IVRA_INSTFILTER;
		break;
	    }
	}
    }
    Tcl_ResetResult(interp);
    if (owner != nullptr) {
	Tcl_Obj *words[3] = {
	    owner, IvraGlobalName(interp, kind),
	    Tcl_NewStringObj(Tcl_GetCommandName(interp, e->cmdToken), -1)
	};
	Tcl_SetObjResult(interp, Tcl_NewListObj(3, words));
    }
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * Releasing --
 *
 *	The filter order and the registrations of an object or class that
 *	is cleaned up or destroyed; the mixin counterparts go along.
 *
 *----------------------------------------------------------------------
 */

void
IvraFreeObjectOrders(IvraObject *obj)
{
    ForgetFilterOrder(obj);
    IvraFreeMixinOrder(obj);
}

void
IvraFreeObjectRegistrations(IvraObject *obj)
{
    IvraCommandListClear(&obj->extras->objFilters, FreeGuards);
    IvraCommandListClear(&obj->extras->objMixins, nullptr);
}

void
IvraFreeClassRegistrations(Tcl_Interp *interp, IvraClass *cl)
{
    bool live = !Tcl_InterpDeleted(interp) && IvraState(interp) != nullptr;

    IvraCommandListClear(&cl->extras->classMixins, nullptr);
    if (live) {
	IvraResetInstanceMixinOrders(cl);
    }
    IvraCommandListClear(&cl->extras->classFilters, FreeGuards);
    if (live) {
	IvraResetFilterOrdersBelow(interp, cl);
	IvraRemoveClassFilters(cl, cl);
    }
}

/*
 *----------------------------------------------------------------------
 *
 * SetFilters --
 *
 *	filter and instfilter: replace the registrations of the object (cl
 *	NULL) or of the class cl by the elements of the list, each a filter
 *	name or a {name guard} pair. Registrations made before a failing
 *	element stay.
 *
 *----------------------------------------------------------------------
 */

static int
RegisterFilter(Tcl_Interp *interp, IvraCmdList **regs, Tcl_Obj *elem,
	IvraObject *obj, IvraClass *cl)
{
    Tcl_Obj *nameObj = elem, *guard = nullptr;
    Tcl_Obj **parts;
    int n;

    if (Tcl_ListObjGetElements(nullptr, elem, &n, &parts) == TCL_OK
	    && n >= 2) {
	if (n > 2) {
	    return IvraVarErrMsg(interp, "filter registration '",
		    TclGetString(elem), "' has too many elements.",
		    static_cast<char *>(nullptr));
	}
	nameObj = parts[0];
	guard = parts[1];
    }
    const char *name = TclGetString(nameObj);
    Tcl_Command cmd = obj != nullptr
	    ? LookupFilterByName(name, obj, obj->objClass)
	    : LookupFilterByName(name, nullptr, cl);
    if (cmd == nullptr) {
	return IvraVarErrMsg(interp, obj != nullptr
		? "filter: can't find filterproc on: "
		: "instfilter: can't find filterproc on: ",
		obj != nullptr ? IvraObjName(obj) : IvraObjName(&cl->object),
		" - proc: ", name, static_cast<char *>(nullptr));
    }
    IvraCmdList *entry = IvraCommandListAppend(regs, cmd, 1);
    if (guard != nullptr) {
	AddGuard(entry, guard);
    }
    return TCL_OK;
}

static int
SetFilters(Tcl_Interp *interp, IvraObject *obj, IvraClass *cl,
	Tcl_Obj *listObj)
{
    IvraObjRef keep(listObj);
    Tcl_Obj **elems;
    int n;

    if (Tcl_ListObjGetElements(interp, listObj, &n, &elems) != TCL_OK) {
	return TCL_ERROR;
    }
    IvraCmdList **regs;
    if (cl != nullptr) {
	if (cl->extras != nullptr) {
	    IvraCommandListClear(&cl->extras->classFilters, FreeGuards);
	}
	IvraResetFilterOrdersBelow(interp, cl);
	ForgetMixinUsersOrders(interp, cl);
	IvraRequireClassOpt(cl);
	regs = &cl->extras->classFilters;
    } else {
	if (obj->extras != nullptr) {
	    IvraCommandListClear(&obj->extras->objFilters, FreeGuards);
	}
	obj->flags &= ~OBJ_FILTERS_COMPUTED;
	IvraRequireObjectOpt(obj);
	regs = &obj->extras->objFilters;
    }
    for (int i = 0; i < n; i++) {
	if (RegisterFilter(interp, regs, elems[i], obj, cl) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * SetGuard --
 *
 *	filterguard and instfilterguard: the registered filter of that
 *	name gets the guard as its only one.
 *
 *----------------------------------------------------------------------
 */

static int
SetGuard(Tcl_Interp *interp, IvraObject *owner, IvraCmdList *regs,
	Tcl_Obj *nameObj, Tcl_Obj *guard)
{
    const char *name = TclGetString(nameObj);
    IvraCmdList *entry = IvraCommandListFindName(regs, name);
    if (entry == nullptr) {
	return IvraVarErrMsg(interp, "Filterguard: can't find filter ", name,
		" on ", IvraObjName(owner), static_cast<char *>(nullptr));
    }
    FreeGuards(entry);
    AddGuard(entry, guard);
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * The compiled methods --
 *
 *	filter, filterguard, filtersearch and getGuardedScope of objects;
 *	instfilter and instfilterguard of classes.
 *
 *----------------------------------------------------------------------
 */

int
IvraFilterMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraObject *obj = IvraMethodObject(interp, cd, objc, objv, 2, -1,
	    "filter filterNameList");
    if (obj == nullptr) {
	return TCL_ERROR;
    }
    return SetFilters(interp, obj, nullptr, objv[1]);
}

int
IvraInstfilterMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraClass *cl = IvraMethodClass(interp, cd, objc, objv, 2, -1,
	    "instfilter filterNameList");
    if (cl == nullptr) {
	return TCL_ERROR;
    }
    return SetFilters(interp, nullptr, cl, objv[1]);
}

int
IvraFilterguardMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraObject *obj = IvraMethodObject(interp, cd, objc, objv, 3, 3,
	    "filterguard filtername filterGuards");
    if (obj == nullptr) {
	return TCL_ERROR;
    }
    int result = SetGuard(interp, obj,
	    obj->extras ? obj->extras->objFilters : nullptr, objv[1], objv[2]);
    if (result == TCL_OK) {
	obj->flags &= ~OBJ_FILTERS_COMPUTED;
    }
    return result;
}

int
IvraInstfilterguardMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraClass *cl = IvraMethodClass(interp, cd, objc, objv, 3, 3,
	    "instfilterguard filtername filterGuard");
    if (cl == nullptr) {
	return TCL_ERROR;
    }
    int result = SetGuard(interp, &cl->object,
	    cl->extras ? cl->extras->classFilters : nullptr, objv[1], objv[2]);
    if (result == TCL_OK) {
	IvraResetFilterOrdersBelow(interp, cl);
	ForgetMixinUsersOrders(interp, cl);
    }
    return result;
}

int
IvraFiltersearchMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraObject *obj = IvraMethodObject(interp, cd, objc, objv, 2, -1,
	    "filtersearch name");
    if (obj == nullptr) {
	return TCL_ERROR;
    }
    Tcl_ResetResult(interp);
    IvraUpdateFilterOrder(interp, obj);
    if (!(obj->flags & OBJ_HAS_FILTERS)) {
	return TCL_OK;
    }
    IvraCmdList *entry = IvraCommandListFindName(obj->filterList,
	    TclGetString(objv[1]));
    if (entry != nullptr) {
	IvraDescribeMethod(interp, entry->cmdPtr);
    }
    return TCL_OK;
}

int
IvraGetGuardedScopeMethod(ClientData cd, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    IvraObject *obj = IvraMethodObject(interp, cd, objc, objv, 1, 1,
	    "getGuardedScope");
    if (obj == nullptr) {
	return TCL_ERROR;
    }
    IvraRuntimeState *rs = IvraState(interp);
    if (rs->guardEvalDepth == 0) {
	return IvraVarErrMsg(interp,
		"getGuardedScope called outside of a filter guard",
		static_cast<char *>(nullptr));
    }
    int count = 0;
    for (IvraCallStackEntry *e = IvraTopCallStackEntry(interp);
	    e->below != nullptr; e = e->below) {
	if (e->self == nullptr) {
	    continue;			/* ended, waiting to be dropped */
	}
	if (e->frameType == IVRA_FRAME_ACTIVE_FILTER
		|| e->frameType == IVRA_FRAME_INACTIVE_FILTER) {
	    Tcl_SetObjResult(interp, Tcl_NewIntObj(count));
	    return TCL_OK;
	}
	count++;
    }
    return IvraVarErrMsg(interp,
	    "getGuardedScope can't find filter callstack entry\n",
	    static_cast<char *>(nullptr));
}
