/*
 * ivraCompile.cpp --
 *
 *	Compiled forms of "my instvar name ..." and "self" in procedure
 *	bodies. A command called from bytecode costs Tcl some 650
 *	instructions before it runs; these two are the most frequent commands
 *	of method bodies and do little work of their own. Their compiled form
 *	asks, without a command call, whether the plain call would do just
 *	the usual thing, and does it; when it would not, the same words are
 *	invoked as the uncompiled body would, so that filters, overriding
 *	methods, traces and every error behave as before.
 *
 *	The question is asked through a variable lookup by name, which Tcl
 *	offers to the interpreter's variable resolvers first, with the frame
 *	and namespace of the running code in place (the lookups of upvar and
 *	namespace upvar skip resolvers, a namespace's resolver sees only
 *	lookups in that namespace). The name is a site name: a NUL character,
 *	the command's words as a list, a NUL character; every other name costs
 *	the resolver two compares. It answers with one of the variables of
 *	IvraCompiled:
 *
 *	    my instvar a b	push site; existStk; jumpTrue done;
 *				push my; push instvar; push a; push b;
 *				invokeStk 4; jump end;
 *			  done: push "";
 *			  end:
 *	    self		push site; loadStk; dup; push ""; strneq;
 *				jumpTrue done; pop; push self; invokeStk 1;
 *			  done:
 *
 *	For instvar the resolver does the linking itself and answers with a
 *	defined variable when it succeeded, an undefined one otherwise (the
 *	invocation then links again, which is harmless, and reports any error
 *	as it always did). For self it answers with a variable holding the
 *	object's name, or the empty string when the invocation must decide.
 *	Tcl's own compile epoch recompiles a body when a command with a
 *	compile procedure is renamed, deleted or shadowed, or gets traces;
 *	the resolver checks at every call what the compiler could not know
 *	then: which command the first word names in the running namespace.
 */

#include "ivraInt.h"

#include <tclCompile.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

/*
 * The words of site names, cached by the address of the name's string.
 * The compiler enters each site it makes with the name's literal as key
 * and the word literals as words: a held key keeps its string, so the
 * address alone identifies it, and the words are the very values the
 * body's compiled locals are named by. A name found under another
 * address (its literal was made again) is compared by its text; one not
 * found is parsed and entered, the only case that allocates.
 */
enum { SITE_CACHE_SIZE = 256 };

struct SiteEntry {
    Tcl_Obj *key;			/* a site name, held; NULL: empty */
    Tcl_Obj *words;			/* its words as a list, held */
    int n;				/* the words: elements of words */
    Tcl_Obj **elems;
};

/*
 * The answer variables live in a table of their own, as a namespace's
 * variables do, so that Tcl counts the links a script makes to them: a
 * linked one outlives the table's deletion (Tcl marks it dead and frees
 * it with its last link). Each current answer holds one reference of
 * IvraCompiled besides the table's, so that Tcl never frees it when it is
 * undefined. A script that made one something else than a plain scalar
 * (an array, a link, a namespace variable, traced) has it detached: it
 * stays in the table for Tcl to unset and free, and a fresh one answers.
 */
struct IvraCompiled {
    TclVarHashTable answers;		/* current and detached answers */
    Var *done;				/* defined: instvar linked */
    Var *notDone;			/* undefined: invoke instead */
    Var *selfName;			/* the object's name, or empty */
    unsigned long made;			/* answers made: the next key */
    SiteEntry sites[SITE_CACHE_SIZE];
};

/* The two bytes of a NUL in Tcl's strings; a site name starts and ends so. */
static const char siteMark[] = "\xC0\x80";
enum { SITE_MARK_LEN = 2 };

/*
 *----------------------------------------------------------------------
 *
 * schemeName --
 *
 *	The name of the core's resolver scheme (IvraForeignResolvers tells it
 *	from others by its procedure).
 *
 *----------------------------------------------------------------------
 */

static const char schemeName[] = "ivra";

static int SiteResolver(Tcl_Interp *interp, const char *name,
	Tcl_Namespace *context, int flags, Tcl_Var *rPtr);

/*
 *----------------------------------------------------------------------
 *
 * IvraForeignResolvers --
 *
 *	Whether variable resolvers other than the core's own take part in
 *	lookups. The core's answers only site names, so a lookup of any other
 *	name may skip resolvers when this is false.
 *
 *----------------------------------------------------------------------
 */

int
IvraForeignResolvers(Tcl_Interp *interp)
{
    ResolverScheme *r = reinterpret_cast<Interp *>(interp)->resolverPtr;
    return r != nullptr && (r->varResProc != SiteResolver
	    || r->nextPtr != nullptr);
}

/*
 *----------------------------------------------------------------------
 *
 * SetValue --
 *
 *	Makes a variable of IvraCompiled hold the value (NULL: undefined),
 *	with one reference.
 *
 *----------------------------------------------------------------------
 */

static inline void
SetValue(Var *varPtr, Tcl_Obj *value)
{
    Tcl_Obj *old = varPtr->value.objPtr;
    if (old == value) {
	return;
    }
    if (value != nullptr) {
	Tcl_IncrRefCount(value);
    }
    varPtr->value.objPtr = value;
    if (old != nullptr) {
	Tcl_DecrRefCount(old);
    }
}

/*
 *----------------------------------------------------------------------
 *
 * NewAnswer, Untampered, RenewAnswers --
 *
 *	A fresh answer variable in the table, held by IvraCompiled; whether
 *	the answers are all still plain scalars (undefined ones included: the
 *	resolver sets their values anew); and replacing those that are not.
 *	A detached one is left to Tcl, freed at once when nothing else uses
 *	it.
 *
 *----------------------------------------------------------------------
 */

static Var *
NewAnswer(IvraCompiled *c)
{
    char key[TCL_INTEGER_SPACE];
    std::snprintf(key, sizeof(key), "%lu", c->made++);
    int isNew;
    Var *varPtr = TclVarHashCreateVar(&c->answers, key, &isNew);
    VarHashRefCount(varPtr)++;
    return varPtr;
}

static inline bool
Untampered(const IvraCompiled *c)
{
    return (c->done->flags | c->notDone->flags | c->selfName->flags)
	    == VAR_IN_HASHTABLE;
}

static void
RenewAnswers(IvraCompiled *c)
{
    for (Var **slot : {&c->done, &c->notDone, &c->selfName}) {
	Var *varPtr = *slot;
	if (varPtr->flags != VAR_IN_HASHTABLE) {
	    VarHashRefCount(varPtr)--;
	    TclCleanupVar(varPtr, nullptr);
	    *slot = NewAnswer(c);
	}
    }
}

/*
 *----------------------------------------------------------------------
 *
 * SiteSlot, EnterSite, SiteWords --
 *
 *	The cache entry for a site name's string; entering a site (name and
 *	words held, the entry's former site dropped); the entry of a site
 *	name, found or parsed into the cache, or NULL for a name that is no
 *	site name.
 *
 *----------------------------------------------------------------------
 */

static inline SiteEntry *
SiteSlot(IvraCompiled *c, const char *name)
{
    return &c->sites[(reinterpret_cast<uintptr_t>(name) >> 4)
	    % SITE_CACHE_SIZE];
}

static void
EnterSite(SiteEntry *e, Tcl_Obj *key, Tcl_Obj *words)
{
    Tcl_IncrRefCount(key);
    Tcl_IncrRefCount(words);
    if (e->key != nullptr) {
	Tcl_DecrRefCount(e->key);
	Tcl_DecrRefCount(e->words);
    }
    e->key = key;
    e->words = words;
    Tcl_ListObjGetElements(nullptr, words, &e->n, &e->elems);
}

static SiteEntry *
SiteWords(IvraCompiled *c, const char *name)
{
    SiteEntry *e = SiteSlot(c, name);
    if (e->key != nullptr && e->key->bytes == name) {
	return e;
    }
    size_t len = std::strlen(name);
    if (e->key != nullptr && static_cast<size_t>(e->key->length) == len
	    && std::memcmp(e->key->bytes, name, len) == 0) {
	return e;
    }
    if (len < 2 * SITE_MARK_LEN || std::memcmp(name + len - SITE_MARK_LEN,
	    siteMark, SITE_MARK_LEN) != 0) {
	return nullptr;
    }
    Tcl_Obj *words = Tcl_NewStringObj(name + SITE_MARK_LEN,
	    static_cast<int>(len) - 2 * SITE_MARK_LEN);
    IvraObjRef keep(words);
    int n;
    Tcl_Obj **elems;
    if (Tcl_ListObjGetElements(nullptr, words, &n, &elems) != TCL_OK
	    || n == 0) {
	return nullptr;
    }
    EnterSite(e, Tcl_NewStringObj(name, static_cast<int>(len)), words);
    return e;
}

/*
 *----------------------------------------------------------------------
 *
 * InvocationWouldRun --
 *
 *	Whether invoking the word from bytecode here would run the command
 *	procedure proc at once: the word names, in the current namespace,
 *	that command or an import of it, no execution trace would see the
 *	call, and none of the interpreter's checks before a command (deleted,
 *	canceled, limits, nesting) would stop it. An import costs one more
 *	nesting level.
 *
 *----------------------------------------------------------------------
 */

static inline bool
InvocationWouldRun(Tcl_Interp *interp, Tcl_Obj *word, Tcl_ObjCmdProc *proc)
{
    Interp *iPtr = reinterpret_cast<Interp *>(interp);
    if (iPtr->tracePtr != nullptr || (iPtr->flags & DELETED)
	    || TclCanceled(iPtr) || TclLimitExceeded(iPtr->limit)
	    || iPtr->numLevels + 2 > iPtr->maxNestingDepth) {
	return false;
    }
    Command *cmdPtr = reinterpret_cast<Command *>(
	    Tcl_GetCommandFromObj(interp, word));
    if (cmdPtr == nullptr || (cmdPtr->flags & CMD_HAS_EXEC_TRACES)) {
	return false;
    }
    Command *realPtr = reinterpret_cast<Command *>(TclGetOriginalCommand(
	    reinterpret_cast<Tcl_Command>(cmdPtr)));
    if (realPtr == nullptr) {
	realPtr = cmdPtr;
    }
    return realPtr->objProc == proc
	    && !(realPtr->flags & CMD_HAS_EXEC_TRACES);
}

/*
 *----------------------------------------------------------------------
 *
 * AnswerInstvar, AnswerSelf --
 *
 *	The resolver's answers for the two kinds of site. words are the
 *	site's words: {my instvar name ...} or {self}. instvar links here
 *	when "my" would dispatch straight to the built-in instvar; a failure
 *	leaves the interpreter as it found it, for the invocation to fail
 *	again with its own message and trace.
 *
 *----------------------------------------------------------------------
 */

static Var *
AnswerInstvar(Tcl_Interp *interp, IvraCompiled *c, int n, Tcl_Obj **words)
{
    IvraObject *obj;
    if (!InvocationWouldRun(interp, words[0], IvraMyCmd)
	    || (obj = IvraCurrentSelf(interp)) == nullptr
	    || !IvraPlainInstvar(obj, words[1])) {
	return c->notDone;
    }
    if (IvraInstvarMethod(obj, interp, n - 1, words + 1) != TCL_OK) {
	Tcl_ResetResult(interp);
	return c->notDone;
    }
    return c->done;
}

static Var *
AnswerSelf(Tcl_Interp *interp, IvraCompiled *c, Tcl_Obj *word)
{
    IvraObject *obj;
    if (InvocationWouldRun(interp, word, IvraSelfCmd)
	    && (obj = IvraCurrentSelf(interp)) != nullptr) {
	SetValue(c->selfName, obj->nameObj);
    } else {
	SetValue(c->selfName, IvraGlobalName(interp, IVRA_EMPTY));
    }
    return c->selfName;
}

/*
 *----------------------------------------------------------------------
 *
 * SiteResolver --
 *
 *	The interpreter's variable resolver: site names get an answer, every
 *	other name goes on to Tcl's own lookup at the cost of two compares.
 *	Answer variables a script reached under a site name and made other
 *	than plain scalars are replaced first.
 *
 *----------------------------------------------------------------------
 */

static int
SiteResolver(Tcl_Interp *interp, const char *name, Tcl_Namespace *,
	int, Tcl_Var *rPtr)
{
    if (name[0] != siteMark[0] || name[1] != siteMark[1]) {
	return TCL_CONTINUE;
    }
    Interp *iPtr = reinterpret_cast<Interp *>(interp);
    IvraRuntimeState *rs = iPtr->globalNsPtr != nullptr
	    ? IvraState(interp) : nullptr;
    IvraCompiled *c = rs != nullptr ? rs->compiled : nullptr;
    if (c == nullptr) {
	return TCL_CONTINUE;
    }
    if (!Untampered(c)) {
	RenewAnswers(c);
    }
    SiteEntry *e = SiteWords(c, name);
    if (e == nullptr) {
	return TCL_CONTINUE;
    }
    int n = e->n;
    Tcl_Obj **words = e->elems;
    Var *answer;
    if (n == 1) {
	answer = AnswerSelf(interp, c, words[0]);
    } else if (n >= 3) {
	SetValue(c->done, IvraGlobalName(interp, IVRA_ONE));
	SetValue(c->notDone, nullptr);
	answer = AnswerInstvar(interp, c, n, words);
    } else {
	return TCL_CONTINUE;
    }
    *rPtr = reinterpret_cast<Tcl_Var>(answer);
    return TCL_OK;
}

/*
 * Emitting bytecode. Tcl's emitting macros read its instruction table,
 * which extensions do not see; the few instructions used here carry their
 * stack effects with them.
 */
struct Op {
    unsigned char code;
    int stackEffect;
};

static void
EmitByte(CompileEnv *envPtr, unsigned char byte)
{
    if (envPtr->codeNext == envPtr->codeEnd) {
	TclExpandCodeArray(envPtr);
    }
    *envPtr->codeNext++ = byte;
}

static void
EmitInt4(CompileEnv *envPtr, int value)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
	EmitByte(envPtr, static_cast<unsigned char>(
		static_cast<unsigned>(value) >> shift));
    }
}

static void
Emit(CompileEnv *envPtr, Op op)
{
    EmitByte(envPtr, op.code);
    TclUpdateAtCmdStart(op.code, envPtr);
    TclAdjustStackDepth(op.stackEffect, envPtr);
}

static constexpr Op opExistStk = {INST_EXIST_STK, 0};
static constexpr Op opLoadStk = {INST_LOAD_STK, 0};
static constexpr Op opDup = {INST_DUP, 1};
static constexpr Op opStrNeq = {INST_STR_NEQ, -1};
static constexpr Op opPop = {INST_POP, -1};

/*
 * EmitPush --
 *	Pushes a literal of the text; the literal's value.
 */
static Tcl_Obj *
EmitPush(CompileEnv *envPtr, const char *bytes, int len, int flags)
{
    int index = TclRegisterLiteral(envPtr, const_cast<char *>(bytes), len,
	    flags);
    if (index < 256) {
	Emit(envPtr, {INST_PUSH1, 1});
	EmitByte(envPtr, static_cast<unsigned char>(index));
    } else {
	Emit(envPtr, {INST_PUSH4, 1});
	EmitInt4(envPtr, index);
    }
    return envPtr->literalArrayPtr[index].objPtr;
}

/*
 * EmitJump, LandJump --
 *	A forward jump (INST_JUMP4, INST_JUMP_TRUE4, INST_JUMP_FALSE4) whose
 *	target is set when the code reaches it.
 */
static int
EmitJump(CompileEnv *envPtr, unsigned char code)
{
    int at = static_cast<int>(envPtr->codeNext - envPtr->codeStart);
    Emit(envPtr, {code, code == INST_JUMP4 ? 0 : -1});
    EmitInt4(envPtr, 0);
    return at;
}

static void
LandJump(CompileEnv *envPtr, int at)
{
    int here = static_cast<int>(envPtr->codeNext - envPtr->codeStart);
    TclStoreInt4AtPtr(here - at, envPtr->codeStart + at + 1);
}

/*
 *----------------------------------------------------------------------
 *
 * EmitInvocation --
 *
 *	The uncompiled form of the command: its words pushed as literals,
 *	the first as a command name, and invoked. Appends the literals to
 *	the list words.
 *
 *----------------------------------------------------------------------
 */

static void
EmitInvocation(CompileEnv *envPtr, Tcl_Parse *parsePtr, Tcl_Obj *words)
{
    Tcl_Token *tokenPtr = parsePtr->tokenPtr;
    for (int i = 0; i < parsePtr->numWords; i++) {
	Tcl_ListObjAppendElement(nullptr, words, EmitPush(envPtr,
		tokenPtr[1].start, tokenPtr[1].size,
		i == 0 ? LITERAL_CMD_NAME : 0));
	tokenPtr += tokenPtr->numComponents + 1;
    }
    int n = parsePtr->numWords;
    if (n < 256) {
	Emit(envPtr, {INST_INVOKE_STK1, 1 - n});
	EmitByte(envPtr, static_cast<unsigned char>(n));
    } else {
	Emit(envPtr, {INST_INVOKE_STK4, 1 - n});
	EmitInt4(envPtr, n);
    }
}

/*
 *----------------------------------------------------------------------
 *
 * InnermostLoop, CompilableHere --
 *
 *	Whether the command may be compiled at this point of the body: in a
 *	procedure body (compiled locals, a frame of its own), every word a
 *	literal, its first word the command's own (not a subcommand of a
 *	compiled ensemble, whose words start further on), and not where Tcl's
 *	invocation of it would need its own exception range, which an
 *	extension cannot make: inside a loop whose break or continue target
 *	sees a different stack than the command (the command is a word of
 *	another command there).
 *
 *----------------------------------------------------------------------
 */

static ExceptionAux *
InnermostLoop(CompileEnv *envPtr, int forContinue)
{
    int offset = static_cast<int>(envPtr->codeNext - envPtr->codeStart);
    for (int i = envPtr->exceptArrayNext - 1; i >= 0; i--) {
	ExceptionRange *r = &envPtr->exceptArrayPtr[i];
	if (offset >= r->codeOffset && (r->numCodeBytes == -1
		|| offset < r->codeOffset + r->numCodeBytes)
		&& (!forContinue
			|| envPtr->exceptAuxArrayPtr[i].supportsContinue)) {
	    return r->type == LOOP_EXCEPTION_RANGE
		    ? &envPtr->exceptAuxArrayPtr[i] : nullptr;
	}
    }
    return nullptr;
}

static bool
CompilableHere(Tcl_Parse *parsePtr, CompileEnv *envPtr)
{
    if (envPtr->procPtr == nullptr
	    || parsePtr->tokenPtr->start != parsePtr->commandStart) {
	return false;
    }
    Tcl_Token *tokenPtr = parsePtr->tokenPtr;
    for (int i = 0; i < parsePtr->numWords; i++) {
	if (tokenPtr->type != TCL_TOKEN_SIMPLE_WORD) {
	    return false;
	}
	tokenPtr += tokenPtr->numComponents + 1;
    }
    for (int forContinue = 0; forContinue < 2; forContinue++) {
	ExceptionAux *aux = InnermostLoop(envPtr, forContinue);
	if (aux != nullptr && (aux->stackDepth != envPtr->currStackDepth
		|| aux->expandTarget != envPtr->expandCount)) {
	    return false;
	}
    }
    return true;
}

/*
 *----------------------------------------------------------------------
 *
 * SiteName, EmitSite --
 *
 *	The site name of the command: its words as a list between two NUL
 *	characters. EmitSite pushes it and returns its literal.
 *
 *----------------------------------------------------------------------
 */

static Tcl_Obj *
SiteName(Tcl_Parse *parsePtr)
{
    Tcl_Obj *words = Tcl_NewListObj(0, nullptr);
    IvraObjRef keep(words);
    Tcl_Token *tokenPtr = parsePtr->tokenPtr;
    for (int i = 0; i < parsePtr->numWords; i++) {
	Tcl_ListObjAppendElement(nullptr, words,
		Tcl_NewStringObj(tokenPtr[1].start, tokenPtr[1].size));
	tokenPtr += tokenPtr->numComponents + 1;
    }
    Tcl_Obj *name = Tcl_NewStringObj(siteMark, SITE_MARK_LEN);
    Tcl_AppendObjToObj(name, words);
    Tcl_AppendToObj(name, siteMark, SITE_MARK_LEN);
    return name;
}

static Tcl_Obj *
EmitSite(CompileEnv *envPtr, Tcl_Parse *parsePtr)
{
    Tcl_Obj *name = SiteName(parsePtr);
    IvraObjRef keep(name);
    int len;
    const char *bytes = Tcl_GetStringFromObj(name, &len);
    return EmitPush(envPtr, bytes, len, 0);
}

/*
 *----------------------------------------------------------------------
 *
 * EnterCompiledSite --
 *
 *	Enters a site the compiler made, under its literal, with the word
 *	literals of its invocation.
 *
 *----------------------------------------------------------------------
 */

static void
EnterCompiledSite(Tcl_Interp *interp, Tcl_Obj *site, Tcl_Obj *words)
{
    IvraRuntimeState *rs = IvraState(interp);
    if (rs != nullptr && rs->compiled != nullptr) {
	EnterSite(SiteSlot(rs->compiled, site->bytes), site, words);
    }
}

/*
 *----------------------------------------------------------------------
 *
 * CompileMy, CompileSelf --
 *
 *	The compile procedures of ::ivra::my and ::ivra::self (imports get
 *	them too). They compile "my instvar name ?name ...?" and "self"
 *	alone; for anything else Tcl compiles the usual invocation.
 *
 *----------------------------------------------------------------------
 */

static int
CompileMy(Tcl_Interp *interp, Tcl_Parse *parsePtr, Command *,
	CompileEnv *envPtr)
{
    if (parsePtr->numWords < 3 || !CompilableHere(parsePtr, envPtr)) {
	return TCL_ERROR;
    }
    Tcl_Token *method = parsePtr->tokenPtr
	    + parsePtr->tokenPtr->numComponents + 1;
    if (method[1].size != 7 || std::memcmp(method[1].start, "instvar", 7)
	    != 0) {
	return TCL_ERROR;
    }
    Tcl_Obj *site = EmitSite(envPtr, parsePtr);
    Emit(envPtr, opExistStk);
    int toDone = EmitJump(envPtr, INST_JUMP_TRUE4);
    Tcl_Obj *words = Tcl_NewListObj(0, nullptr);
    IvraObjRef keep(words);
    EmitInvocation(envPtr, parsePtr, words);
    int toEnd = EmitJump(envPtr, INST_JUMP4);
    TclAdjustStackDepth(-1, envPtr);
    LandJump(envPtr, toDone);
    EmitPush(envPtr, "", 0, 0);
    LandJump(envPtr, toEnd);
    EnterCompiledSite(interp, site, words);
    return TCL_OK;
}

static int
CompileSelf(Tcl_Interp *interp, Tcl_Parse *parsePtr, Command *,
	CompileEnv *envPtr)
{
    if (parsePtr->numWords != 1 || !CompilableHere(parsePtr, envPtr)) {
	return TCL_ERROR;
    }
    Tcl_Obj *site = EmitSite(envPtr, parsePtr);
    Emit(envPtr, opLoadStk);
    Emit(envPtr, opDup);
    EmitPush(envPtr, "", 0, 0);
    Emit(envPtr, opStrNeq);
    int toDone = EmitJump(envPtr, INST_JUMP_TRUE4);
    Emit(envPtr, opPop);
    Tcl_Obj *words = Tcl_NewListObj(0, nullptr);
    IvraObjRef keep(words);
    EmitInvocation(envPtr, parsePtr, words);
    LandJump(envPtr, toDone);
    EnterCompiledSite(interp, site, words);
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 *
 * IvraInitCompiled --
 *
 *	Gives ::ivra::my and ::ivra::self their compile procedures and the
 *	interpreter the site resolver. Runs before anything imports them, so
 *	that imports copy the compile procedures.
 *
 *----------------------------------------------------------------------
 */

void
IvraInitCompiled(Tcl_Interp *interp, IvraRuntimeState *rs)
{
    IvraCompiled *c = static_cast<IvraCompiled *>(
	    IvraAlloc(sizeof(IvraCompiled)));
    /* No namespace: like a procedure's, no namespace variable links one. */
    TclInitVarHashTable(&c->answers, nullptr);
    for (Var **slot : {&c->done, &c->notDone, &c->selfName}) {
	*slot = NewAnswer(c);
    }
    rs->compiled = c;
    static const struct {
	const char *name;
	CompileProc *compileProc;
    } compiled[] = {
	{"::ivra::my", CompileMy},
	{"::ivra::self", CompileSelf},
    };
    for (const auto &entry : compiled) {
	Command *cmdPtr = reinterpret_cast<Command *>(Tcl_FindCommand(interp,
		entry.name, nullptr, TCL_GLOBAL_ONLY));
	if (cmdPtr != nullptr) {
	    cmdPtr->compileProc = entry.compileProc;
	}
    }
    Tcl_AddInterpResolvers(interp, schemeName, nullptr, SiteResolver,
	    nullptr);
}

/*
 *----------------------------------------------------------------------
 *
 * IvraFreeCompiled --
 *
 *	Takes the resolver away, also from an interpreter being deleted,
 *	whose scripts may still look variables up after the state has gone,
 *	and frees what the compiled sites kept. The answer variables are
 *	unset as a namespace's are (their traces run); a linked one lives on
 *	until its last link goes. (The compile procedures go with ::ivra::my
 *	and ::ivra::self, which the shutdown deletes.)
 *
 *----------------------------------------------------------------------
 */

void
IvraFreeCompiled(Tcl_Interp *interp, IvraRuntimeState *rs)
{
    IvraCompiled *c = rs->compiled;
    if (c == nullptr) {
	return;
    }
    Tcl_RemoveInterpResolvers(interp, schemeName);
    rs->compiled = nullptr;
    for (SiteEntry &e : c->sites) {
	if (e.key != nullptr) {
	    Tcl_DecrRefCount(e.key);
	    Tcl_DecrRefCount(e.words);
	}
    }
    for (Var *varPtr : {c->done, c->notDone, c->selfName}) {
	VarHashRefCount(varPtr)--;
    }
    TclDeleteVars(reinterpret_cast<Interp *>(interp), &c->answers);
    IvraFree(c);
}
