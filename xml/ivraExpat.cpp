/*
 * ivraExpat.cpp --
 *
 *	The expat command: event-driven XML parser commands on top of the
 *	expat library. Each parser command feeds the text given to its parse
 *	method to an expat parser and, for every parse event, evaluates the
 *	Tcl script configured for that event with the event's data appended
 *	as words. The completion code of a script steers the rest of the
 *	parse: break silences callbacks, continue skips the rest of the
 *	current element, an error aborts with the script's error.
 *
 *	Scripts run inside XML_Parse and may do anything to the parser command
 *	that runs them: delete it, reset it, reconfigure it or try to parse
 *	with it again. The record and the expat parser that XML_Parse is using
 *	therefore stay alive until XML_Parse returns (see ParseData).
 */

#include <tcl.h>
#include <expat.h>

#include <cstring>
#include <cstdlib>

namespace {

/*
 * Outcome of the callbacks during one parse call.
 */
enum ParseStatus {
    STATUS_NORMAL = 0,
    STATUS_ERROR = 1,
    STATUS_BREAK = 3,
    STATUS_CONTINUE = 4
};

/*
 * The callback scripts, in the order of their options in OPTIONS below
 * (from OPT_FIRST_SCRIPT on).
 */
enum CallbackKind {
    CB_ELEMENT_START,
    CB_ELEMENT_END,
    CB_CHARACTER_DATA,
    CB_PROCESSING_INSTRUCTION,
    CB_DEFAULT,
    CB_UNPARSED_ENTITY_DECL,
    CB_NOTATION_DECL,
    CB_EXTERNAL_ENTITY,
    CB_COUNT
};

/*
 * Parser state record: one per parser command, owned by the command.
 * Freed through Tcl_EventuallyFree, so that a parse in progress (which
 * holds it with Tcl_Preserve) keeps it until XML_Parse has returned.
 *
 * Invariants: parser is never NULL while the record lives. parsing is the
 * handle currently inside XML_Parse, or NULL; at most one XML_Parse runs
 * per record, because a parse from inside a callback is refused. When
 * parsing != parser, the parsing handle was replaced by a callback and
 * belongs to ParseData, which frees it once XML_Parse returns. stopped is
 * set when the running parse was cut short by a reset or by deletion of
 * the command; from then on no script runs for the rest of that parse.
 */
struct ExpatParser {
    XML_Parser parser;
    Tcl_Interp *interp;
    Tcl_Obj *name;		/* The command name as given, one reference. */
    int final;			/* Is-final argument of the next XML_Parse. */
    int status;			/* ParseStatus of the current parse call. */
    Tcl_InterpState savedResult;/* Result and options of a failed script. */
    int continueDepth;		/* Open elements while status is CONTINUE. */
    Tcl_Obj *scripts[CB_COUNT];	/* One reference each, or NULL. */
    XML_Parser parsing;
    bool stopped;
    Tcl_Encoding utf8;		/* Converts between expat's UTF-8 and Tcl's. */
    char heldSurrogate[3];	/* First half of a character beyond the BMP */
    int heldLength;		/* that ended the last piece (0 or 3 bytes). */
};

constexpr const char *METHODS[] = {
    "configure", "cget", "parse", "reset", nullptr
};
enum Method { M_CONFIGURE, M_CGET, M_PARSE, M_RESET };

constexpr const char *OPTIONS[] = {
    "-final", "-baseurl",
    "-elementstartcommand", "-elementendcommand", "-characterdatacommand",
    "-processinginstructioncommand", "-defaultcommand",
    "-unparsedentitydeclcommand", "-notationdeclcommand",
    "-externalentitycommand",
    "-unknownencodingcommand", nullptr
};
enum Option {
    OPT_FINAL, OPT_BASEURL, OPT_FIRST_SCRIPT,
    OPT_UNKNOWN_ENCODING = OPT_FIRST_SCRIPT + CB_COUNT
};
static_assert(sizeof(OPTIONS) / sizeof(OPTIONS[0]) == OPT_UNKNOWN_ENCODING + 2,
	"every callback kind has its option");

/*
 * Word arrays up to this size live on the C stack: the words of a script
 * call (the script's own plus at most five), the words of an attribute
 * list (names and values).
 */
constexpr int STATIC_WORDS = 16;

/*
 *----------------------------------------------------------------------
 * AllocRecord, FreeMemory --
 *	The allocator of the project's records: Tcl's, or malloc in the
 *	sanitizer build so that use-after-free is seen. AllocRecord returns
 *	NULL when memory is short.
 *----------------------------------------------------------------------
 */
void *
AllocRecord(size_t size)
{
#ifdef IVRA_USE_MALLOC
    return malloc(size);
#else
    return attemptckalloc(size);
#endif
}

void
FreeMemory(void *ptr)
{
#ifdef IVRA_USE_MALLOC
    free(ptr);
#else
    ckfree(ptr);
#endif
}

/*
 *----------------------------------------------------------------------
 * SetResultString --
 *	Sets a constant message as the interpreter result.
 *----------------------------------------------------------------------
 */
void
SetResultString(Tcl_Interp *interp, const char *message)
{
    Tcl_SetObjResult(interp, Tcl_NewStringObj(message, -1));
}

/*
 *----------------------------------------------------------------------
 * NewTextObj --
 *	A Tcl value for text delivered by expat (len -1: NUL-terminated;
 *	NULL: the empty value). expat hands out standard UTF-8, which is
 *	Tcl's form too except for characters beyond the BMP: Tcl 8.6 keeps
 *	those as surrogate pairs, so such text goes through the encoding.
 *----------------------------------------------------------------------
 */
Tcl_Obj *
NewTextObj(ExpatParser *rec, const char *text, int len)
{
    if (text == nullptr) {
	return Tcl_NewObj();
    }
    if (len < 0) {
	len = (int) strlen(text);
    }
    const unsigned char *p = (const unsigned char *) text;
    for (int i = 0; i < len; i++) {
	if (p[i] >= 0xF0) {
	    Tcl_DString ds;
	    Tcl_ExternalToUtfDString(rec->utf8, text, len, &ds);
	    Tcl_Obj *obj = Tcl_NewStringObj(Tcl_DStringValue(&ds),
		    Tcl_DStringLength(&ds));
	    Tcl_DStringFree(&ds);
	    return obj;
	}
    }
    return Tcl_NewStringObj(text, len);
}

/*
 *----------------------------------------------------------------------
 * NeedsExternalForm --
 *	Whether Tcl's string bytes differ from standard UTF-8: a NUL kept as
 *	C0 80, or a surrogate (ED A0..BF ..) from a character beyond the BMP.
 *	Checked with memchr so that plain text costs almost nothing.
 *----------------------------------------------------------------------
 */
bool
NeedsExternalForm(const char *data, int len)
{
    if (memchr(data, 0xC0, len) != nullptr) {
	return true;
    }
    const char *end = data + len;
    const char *p = data;
    while ((p = (const char *) memchr(p, 0xED, end - p)) != nullptr) {
	if (p + 1 < end && (unsigned char) p[1] >= 0xA0) {
	    return true;
	}
	p++;
    }
    return false;
}

/*
 *----------------------------------------------------------------------
 * EndsInHighSurrogate --
 *	Whether Tcl's string bytes end with the first half of a surrogate
 *	pair (ED A0..AF ..), that is, in the middle of a character.
 *----------------------------------------------------------------------
 */
bool
EndsInHighSurrogate(const char *data, int len)
{
    const unsigned char *p = (const unsigned char *) data + len - 3;
    return len >= 3 && p[0] == 0xED && p[1] >= 0xA0 && p[1] <= 0xAF;
}

/*
 *----------------------------------------------------------------------
 * ExternalText --
 *	The bytes of a piece of the document as expat wants them: standard
 *	UTF-8. Tcl counts a character beyond the BMP as two, so a piece cut
 *	by character count (read from a channel, string range) can end in
 *	the middle of one; while the document is not final that half is held
 *	back and put in front of the next piece. buf holds converted text.
 *----------------------------------------------------------------------
 */
const char *
ExternalText(ExpatParser *rec, Tcl_Obj *dataObj, Tcl_DString *buf, int *lenPtr)
{
    int len;
    const char *data = Tcl_GetStringFromObj(dataObj, &len);
    Tcl_DString joined;

    Tcl_DStringInit(&joined);
    bool joinedHalf = rec->heldLength > 0;
    if (joinedHalf) {
	Tcl_DStringAppend(&joined, rec->heldSurrogate, rec->heldLength);
	Tcl_DStringAppend(&joined, data, len);
	data = Tcl_DStringValue(&joined);
	len = Tcl_DStringLength(&joined);
	rec->heldLength = 0;
    }
    if (!rec->final && EndsInHighSurrogate(data, len)) {
	len -= 3;
	memcpy(rec->heldSurrogate, data + len, 3);
	rec->heldLength = 3;
    }
    /*
     * A joined piece starts with a surrogate, so it is always converted
     * (and joined is not needed past this point).
     */
    if (joinedHalf || NeedsExternalForm(data, len)) {
	Tcl_UtfToExternalDString(rec->utf8, data, len, buf);
	data = Tcl_DStringValue(buf);
	len = Tcl_DStringLength(buf);
    }
    Tcl_DStringFree(&joined);
    *lenPtr = len;
    return data;
}

/*
 *----------------------------------------------------------------------
 * RecordOutcome --
 *	Turns the completion code of a callback script into the parse
 *	status. A failing script keeps its result, error code and error
 *	information for the end of the parse.
 *----------------------------------------------------------------------
 */
void
RecordOutcome(ExpatParser *rec, int code)
{
    switch (code) {
    case TCL_OK:
	rec->status = STATUS_NORMAL;
	break;
    case TCL_BREAK:
	rec->status = STATUS_BREAK;
	break;
    case TCL_CONTINUE:
	rec->status = STATUS_CONTINUE;
	rec->continueDepth = 1;
	break;
    default:
	rec->status = STATUS_ERROR;
	rec->savedResult = Tcl_SaveInterpState(rec->interp, code);
	break;
    }
}

/*
 *----------------------------------------------------------------------
 * WantsCallback --
 *	Whether a script is to run for an event of this kind now.
 *----------------------------------------------------------------------
 */
inline bool
WantsCallback(const ExpatParser *rec, CallbackKind kind)
{
    return rec->scripts[kind] != nullptr && rec->status == STATUS_NORMAL
	    && !rec->stopped;
}

/*
 *----------------------------------------------------------------------
 * InvokeCallback --
 *	Runs the script of an event at global level with the event's words
 *	appended, and records its completion code. The words are fresh
 *	values with no references; they are released here.
 *
 *	The script's words are taken from its list form and held for the
 *	call, so that a script that reconfigures the callback it runs in
 *	does not pull the words from under the evaluation.
 *----------------------------------------------------------------------
 */
void
InvokeCallback(ExpatParser *rec, CallbackKind kind, int wordc,
	Tcl_Obj *const wordv[])
{
    Tcl_Interp *interp = rec->interp;
    int prefixc;
    Tcl_Obj **prefixv;

    if (Tcl_ListObjGetElements(interp, rec->scripts[kind], &prefixc,
	    &prefixv) != TCL_OK) {
	for (int i = 0; i < wordc; i++) {
	    Tcl_IncrRefCount(wordv[i]);
	    Tcl_DecrRefCount(wordv[i]);
	}
	RecordOutcome(rec, TCL_ERROR);
	return;
    }

    int objc = prefixc + wordc;
    Tcl_Obj *staticv[STATIC_WORDS];
    Tcl_Obj **objv = staticv;
    if (objc > STATIC_WORDS) {
	objv = (Tcl_Obj **) ckalloc(objc * sizeof(Tcl_Obj *));
    }
    for (int i = 0; i < prefixc; i++) {
	objv[i] = prefixv[i];
    }
    for (int i = 0; i < wordc; i++) {
	objv[prefixc + i] = wordv[i];
    }
    for (int i = 0; i < objc; i++) {
	Tcl_IncrRefCount(objv[i]);
    }

    int code = Tcl_EvalObjv(interp, objc, objv, TCL_EVAL_GLOBAL);

    for (int i = 0; i < objc; i++) {
	Tcl_DecrRefCount(objv[i]);
    }
    if (objv != staticv) {
	ckfree(objv);
    }
    RecordOutcome(rec, code);
}

/*
 * The expat handlers. Each receives the record as user data (the external
 * entity handler reaches it through the parser's user data).
 */

void XMLCALL
ElementStartHandler(void *userData, const XML_Char *name,
	const XML_Char **atts)
{
    ExpatParser *rec = static_cast<ExpatParser *>(userData);

    if (rec->status == STATUS_CONTINUE) {
	rec->continueDepth++;
	return;
    }
    if (!WantsCallback(rec, CB_ELEMENT_START)) {
	return;
    }
    /*
     * The attribute list is made in one go from the words, without growing.
     */
    int count = 0;
    while (atts[count] != nullptr) {
	count++;
    }
    Tcl_Obj *staticv[STATIC_WORDS];
    Tcl_Obj **attrv = count <= STATIC_WORDS ? staticv
	    : (Tcl_Obj **) ckalloc(count * sizeof(Tcl_Obj *));
    for (int i = 0; i < count; i++) {
	attrv[i] = NewTextObj(rec, atts[i], -1);
    }
    Tcl_Obj *words[] = {
	NewTextObj(rec, name, -1), Tcl_NewListObj(count, attrv)
    };
    if (attrv != staticv) {
	ckfree(attrv);
    }
    InvokeCallback(rec, CB_ELEMENT_START, 2, words);
}

void XMLCALL
ElementEndHandler(void *userData, const XML_Char *name)
{
    ExpatParser *rec = static_cast<ExpatParser *>(userData);

    if (rec->status == STATUS_CONTINUE) {
	if (rec->continueDepth-- == 1) {
	    rec->status = STATUS_NORMAL;
	}
	return;
    }
    if (!WantsCallback(rec, CB_ELEMENT_END)) {
	return;
    }
    Tcl_Obj *words[] = { NewTextObj(rec, name, -1) };
    InvokeCallback(rec, CB_ELEMENT_END, 1, words);
}

void XMLCALL
CharacterDataHandler(void *userData, const XML_Char *s, int len)
{
    ExpatParser *rec = static_cast<ExpatParser *>(userData);

    if (!WantsCallback(rec, CB_CHARACTER_DATA)) {
	return;
    }
    Tcl_Obj *words[] = { NewTextObj(rec, s, len) };
    InvokeCallback(rec, CB_CHARACTER_DATA, 1, words);
}

void XMLCALL
ProcessingInstructionHandler(void *userData, const XML_Char *target,
	const XML_Char *data)
{
    ExpatParser *rec = static_cast<ExpatParser *>(userData);

    if (!WantsCallback(rec, CB_PROCESSING_INSTRUCTION)) {
	return;
    }
    Tcl_Obj *words[] = {
	NewTextObj(rec, target, -1), NewTextObj(rec, data, -1)
    };
    InvokeCallback(rec, CB_PROCESSING_INSTRUCTION, 2, words);
}

void XMLCALL
DefaultHandler(void *userData, const XML_Char *s, int len)
{
    ExpatParser *rec = static_cast<ExpatParser *>(userData);

    if (!WantsCallback(rec, CB_DEFAULT)) {
	return;
    }
    Tcl_Obj *words[] = { NewTextObj(rec, s, len) };
    InvokeCallback(rec, CB_DEFAULT, 1, words);
}

void XMLCALL
UnparsedEntityDeclHandler(void *userData, const XML_Char *entityName,
	const XML_Char *base, const XML_Char *systemId,
	const XML_Char *publicId, const XML_Char *notationName)
{
    ExpatParser *rec = static_cast<ExpatParser *>(userData);

    if (!WantsCallback(rec, CB_UNPARSED_ENTITY_DECL)) {
	return;
    }
    Tcl_Obj *words[] = {
	NewTextObj(rec, entityName, -1), NewTextObj(rec, base, -1),
	NewTextObj(rec, systemId, -1), NewTextObj(rec, publicId, -1),
	NewTextObj(rec, notationName, -1)
    };
    InvokeCallback(rec, CB_UNPARSED_ENTITY_DECL, 5, words);
}

void XMLCALL
NotationDeclHandler(void *userData, const XML_Char *notationName,
	const XML_Char *base, const XML_Char *systemId,
	const XML_Char *publicId)
{
    ExpatParser *rec = static_cast<ExpatParser *>(userData);

    if (!WantsCallback(rec, CB_NOTATION_DECL)) {
	return;
    }
    Tcl_Obj *words[] = {
	NewTextObj(rec, notationName, -1), NewTextObj(rec, base, -1),
	NewTextObj(rec, systemId, -1), NewTextObj(rec, publicId, -1)
    };
    InvokeCallback(rec, CB_NOTATION_DECL, 4, words);
}

/*
 *----------------------------------------------------------------------
 * ExternalEntityRefHandler --
 *	Runs the external entity script, then always tells expat to go on.
 *	The binding does not read external entities itself: the script is
 *	told about the reference and the document is parsed on without the
 *	entity's text, as expat does when no handler is installed. Failing
 *	here would turn every document with an external reference into a
 *	parse error, and would also hide the script's own error (expat's
 *	error wins over a script error).
 *----------------------------------------------------------------------
 */
int XMLCALL
ExternalEntityRefHandler(XML_Parser parser, const XML_Char *context,
	const XML_Char *base, const XML_Char *systemId,
	const XML_Char *publicId)
{
    ExpatParser *rec = static_cast<ExpatParser *>(XML_GetUserData(parser));

    if (WantsCallback(rec, CB_EXTERNAL_ENTITY)) {
	Tcl_Obj *words[] = {
	    NewTextObj(rec, context, -1), NewTextObj(rec, base, -1),
	    NewTextObj(rec, systemId, -1), NewTextObj(rec, publicId, -1)
	};
	InvokeCallback(rec, CB_EXTERNAL_ENTITY, 4, words);
    }
    return XML_STATUS_OK;
}

/*
 *----------------------------------------------------------------------
 * UnknownEncodingHandler --
 *	No encodings beyond expat's own are offered: the document fails
 *	with expat's "unknown encoding" parse error.
 *----------------------------------------------------------------------
 */
int XMLCALL
UnknownEncodingHandler(void *encodingData, const XML_Char *, XML_Encoding *)
{
    ExpatParser *rec = static_cast<ExpatParser *>(encodingData);

    SetResultString(rec->interp, "not implemented");
    return XML_STATUS_ERROR;
}

/*
 *----------------------------------------------------------------------
 * CreateExpatParser --
 *	Gives the record a fresh expat parser with all handlers installed
 *	and a fresh parse state. The scripts are kept; the previous handle
 *	is left to the caller. On failure the record is unchanged.
 *----------------------------------------------------------------------
 */
int
CreateExpatParser(ExpatParser *rec)
{
    XML_Parser parser = XML_ParserCreate(nullptr);

    if (parser == nullptr) {
	SetResultString(rec->interp, "unable to create expat parser");
	return TCL_ERROR;
    }
    XML_SetUserData(parser, rec);
    XML_SetElementHandler(parser, ElementStartHandler, ElementEndHandler);
    XML_SetCharacterDataHandler(parser, CharacterDataHandler);
    XML_SetProcessingInstructionHandler(parser,
	    ProcessingInstructionHandler);
    /*
     * The expanding form, so that internal entities reach the character
     * data script instead of going to the default handler unexpanded.
     */
    XML_SetDefaultHandlerExpand(parser, DefaultHandler);
    XML_SetUnparsedEntityDeclHandler(parser, UnparsedEntityDeclHandler);
    XML_SetNotationDeclHandler(parser, NotationDeclHandler);
    XML_SetExternalEntityRefHandler(parser, ExternalEntityRefHandler);
    XML_SetUnknownEncodingHandler(parser, UnknownEncodingHandler, rec);

    rec->parser = parser;
    rec->final = 1;
    rec->status = STATUS_NORMAL;
    if (rec->savedResult != nullptr) {
	Tcl_DiscardInterpState(rec->savedResult);
	rec->savedResult = nullptr;
    }
    rec->continueDepth = 0;
    rec->heldLength = 0;
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 * ReplaceParser --
 *	Swaps in a fresh expat parser (reset, "-final" switched off). The old
 *	handle is freed, unless a callback of it is running: then it is
 *	stopped and left to ParseData, which frees it when XML_Parse returns.
 *----------------------------------------------------------------------
 */
int
ReplaceParser(ExpatParser *rec)
{
    XML_Parser old = rec->parser;

    if (CreateExpatParser(rec) != TCL_OK) {
	return TCL_ERROR;
    }
    if (old == rec->parsing) {
	XML_StopParser(old, XML_FALSE);
	rec->stopped = true;
    } else {
	XML_ParserFree(old);
    }
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 * SetParseError --
 *	The message for a document that expat rejected, with its position.
 *----------------------------------------------------------------------
 */
void
SetParseError(Tcl_Interp *interp, XML_Parser parser)
{
    Tcl_ResetResult(interp);
    Tcl_SetObjResult(interp, Tcl_ObjPrintf(
	    "error \"%s\" at line %lu character %lu",
	    XML_ErrorString(XML_GetErrorCode(parser)),
	    (unsigned long) XML_GetCurrentLineNumber(parser),
	    (unsigned long) XML_GetCurrentColumnNumber(parser)));
}

/*
 *----------------------------------------------------------------------
 * ParseData --
 *	Feeds text to the expat parser, running the callbacks, and leaves
 *	the outcome in the interpreter: an empty result, expat's parse error
 *	(which wins over a script error), or the failed script's error.
 *
 *	The record and the interpreter are preserved for the whole parse, so
 *	that a callback may delete the command (or the interpreter) and a
 *	handle replaced by a callback is freed only after XML_Parse is done
 *	with it. A parse from inside a callback of the same record would
 *	re-enter expat on a handle that is mid-parse, and is refused.
 *----------------------------------------------------------------------
 */
int
ParseData(ExpatParser *rec, Tcl_Obj *dataObj)
{
    Tcl_Interp *interp = rec->interp;

    if (rec->parsing != nullptr) {
	Tcl_SetObjResult(interp, Tcl_ObjPrintf(
		"cannot parse: parser \"%s\" is already parsing",
		Tcl_GetString(rec->name)));
	return TCL_ERROR;
    }
    if (rec->savedResult != nullptr) {
	Tcl_DiscardInterpState(rec->savedResult);
	rec->savedResult = nullptr;
    }
    rec->status = STATUS_NORMAL;
    rec->stopped = false;

    Tcl_Preserve(rec);
    Tcl_Preserve(interp);
    Tcl_IncrRefCount(dataObj);

    Tcl_DString external;
    Tcl_DStringInit(&external);
    int len;
    const char *data = ExternalText(rec, dataObj, &external, &len);

    XML_Parser handle = rec->parser;
    rec->parsing = handle;
    enum XML_Status ok = XML_Parse(handle, data, len, rec->final);
    rec->parsing = nullptr;

    int code = TCL_OK;
    if (ok == XML_STATUS_ERROR && !rec->stopped) {
	SetParseError(interp, handle);
	code = TCL_ERROR;
    } else if (rec->status == STATUS_ERROR) {
	Tcl_RestoreInterpState(interp, rec->savedResult);
	rec->savedResult = nullptr;
	code = TCL_ERROR;
    } else {
	Tcl_ResetResult(interp);
    }
    if (handle != rec->parser) {
	XML_ParserFree(handle);
    }

    Tcl_DStringFree(&external);
    Tcl_DecrRefCount(dataObj);
    Tcl_Release(interp);
    Tcl_Release(rec);
    return code;
}

/*
 *----------------------------------------------------------------------
 * ConfigureParser --
 *	Applies option/value pairs (a single trailing word is ignored).
 *	Switching "-final" on finishes the document with an empty final
 *	parse, whose outcome is the result.
 *----------------------------------------------------------------------
 */
int
ConfigureParser(ExpatParser *rec, int objc, Tcl_Obj *const objv[])
{
    Tcl_Interp *interp = rec->interp;
    bool finish = false;

    for (int i = 0; i + 1 < objc; i += 2) {
	int option;
	if (Tcl_GetIndexFromObj(interp, objv[i], OPTIONS, "switch", 0,
		&option) != TCL_OK) {
	    return TCL_ERROR;
	}
	Tcl_Obj *value = objv[i + 1];
	switch (option) {
	case OPT_FINAL: {
	    int final;
	    if (Tcl_GetBooleanFromObj(interp, value, &final) != TCL_OK) {
		return TCL_ERROR;
	    }
	    if (final && !rec->final) {
		rec->final = 1;
		finish = true;
	    } else if (!final && rec->final) {
		if (ReplaceParser(rec) != TCL_OK) {
		    return TCL_ERROR;
		}
		rec->final = 0;
		finish = false;
	    }
	    break;
	}
	case OPT_BASEURL:
	    if (XML_SetBase(rec->parser, Tcl_GetString(value))
		    == XML_STATUS_ERROR) {
		SetResultString(interp, "unable to set base URL");
		return TCL_ERROR;
	    }
	    break;
	case OPT_UNKNOWN_ENCODING:
	    break;
	default: {
	    /*
	     * An empty script removes the callback.
	     */
	    Tcl_Obj *&slot = rec->scripts[option - OPT_FIRST_SCRIPT];
	    int length;
	    Tcl_GetStringFromObj(value, &length);
	    if (length > 0) {
		Tcl_IncrRefCount(value);
	    }
	    if (slot != nullptr) {
		Tcl_DecrRefCount(slot);
	    }
	    slot = length > 0 ? value : nullptr;
	    break;
	}
	}
    }
    if (finish) {
	Tcl_Obj *empty = Tcl_NewObj();
	return ParseData(rec, empty);
    }
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 * FreeParserRecord --
 *	Releases everything the record owns; called by Tcl_EventuallyFree
 *	once no parse holds the record any more.
 *----------------------------------------------------------------------
 */
void
FreeParserRecord(char *clientData)
{
    ExpatParser *rec = reinterpret_cast<ExpatParser *>(clientData);

    XML_ParserFree(rec->parser);
    Tcl_DecrRefCount(rec->name);
    for (Tcl_Obj *script : rec->scripts) {
	if (script != nullptr) {
	    Tcl_DecrRefCount(script);
	}
    }
    if (rec->savedResult != nullptr) {
	Tcl_DiscardInterpState(rec->savedResult);
    }
    Tcl_FreeEncoding(rec->utf8);
    FreeMemory(rec);
}

/*
 *----------------------------------------------------------------------
 * ParserDeleted --
 *	Delete callback of a parser command. A parse in progress is stopped
 *	(no further script runs) and the record goes when the parse returns.
 *----------------------------------------------------------------------
 */
void
ParserDeleted(ClientData clientData)
{
    ExpatParser *rec = static_cast<ExpatParser *>(clientData);

    if (rec->parsing != nullptr) {
	XML_StopParser(rec->parsing, XML_FALSE);
	rec->stopped = true;
    }
    Tcl_EventuallyFree(rec, FreeParserRecord);
}

/*
 *----------------------------------------------------------------------
 * ParserObjCmd --
 *	The parser command: configure, cget, parse, reset.
 *----------------------------------------------------------------------
 */
int
ParserObjCmd(ClientData clientData, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    ExpatParser *rec = static_cast<ExpatParser *>(clientData);
    int method;

    if (objc < 2) {
	Tcl_WrongNumArgs(interp, 1, objv, "method ?args?");
	return TCL_ERROR;
    }
    if (Tcl_GetIndexFromObj(interp, objv[1], METHODS, "option", 0,
	    &method) != TCL_OK) {
	return TCL_ERROR;
    }
    switch (method) {
    case M_CONFIGURE:
	return ConfigureParser(rec, objc - 2, objv + 2);
    case M_CGET:
	SetResultString(interp, "method not implemented");
	return TCL_ERROR;
    case M_PARSE:
	if (objc != 3) {
	    Tcl_WrongNumArgs(interp, 2, objv, "data");
	    return TCL_ERROR;
	}
	return ParseData(rec, objv[2]);
    case M_RESET:
	if (objc > 2) {
	    Tcl_WrongNumArgs(interp, 1, objv, "");
	    return TCL_ERROR;
	}
	return ReplaceParser(rec);
    }
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 * ExpatObjCmd --
 *	expat name ?option value ...?: creates a parser command.
 *----------------------------------------------------------------------
 */
int
ExpatObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc < 2) {
	Tcl_WrongNumArgs(interp, 1, objv, "name ?args?");
	return TCL_ERROR;
    }
    ExpatParser *rec = static_cast<ExpatParser *>(
	    AllocRecord(sizeof(ExpatParser)));
    if (rec == nullptr) {
	SetResultString(interp, "unable to create parser");
	return TCL_ERROR;
    }
    memset(rec, 0, sizeof(*rec));
    rec->interp = interp;
    if (CreateExpatParser(rec) != TCL_OK) {
	FreeMemory(rec);
	return TCL_ERROR;
    }
    rec->name = objv[1];
    Tcl_IncrRefCount(rec->name);
    rec->utf8 = Tcl_GetEncoding(nullptr, "utf-8");

    if (Tcl_CreateObjCommand(interp, Tcl_GetString(rec->name), ParserObjCmd,
	    rec, ParserDeleted) == nullptr) {
	/*
	 * Only an interpreter being deleted refuses new commands.
	 */
	FreeParserRecord(reinterpret_cast<char *>(rec));
	SetResultString(interp, "unable to create parser");
	return TCL_ERROR;
    }
    if (objc > 2 && ConfigureParser(rec, objc - 2, objv + 2) != TCL_OK) {
	return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, rec->name);
    return TCL_OK;
}

} // namespace

/*
 *----------------------------------------------------------------------
 * Ivraexpat_Init --
 *	Package entry: provides ivra::xml::expat 1.0 and the expat command.
 *----------------------------------------------------------------------
 */
extern "C" __attribute__((visibility("default"))) int
Ivraexpat_Init(Tcl_Interp *interp)
{
    if (Tcl_InitStubs(interp, "8.1", 0) == nullptr) {
	return TCL_ERROR;
    }
    if (Tcl_PkgProvide(interp, "ivra::xml::expat", "1.0") != TCL_OK) {
	return TCL_ERROR;
    }
    Tcl_CreateObjCommand(interp, "expat", ExpatObjCmd, nullptr, nullptr);
    return TCL_OK;
}
