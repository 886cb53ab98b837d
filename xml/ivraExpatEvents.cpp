/*
 * ivraExpatEvents.cpp --
 *
 *	The expat handlers of a parser record and the callback scripts they
 *	run. Each handler turns its event into words, runs the event's script
 *	with them at global level, and turns the script's completion code
 *	into the parse status that steers the rest of the parse: break
 *	silences callbacks, continue skips the rest of the current element,
 *	an error aborts with the script's error.
 */

#include "ivraExpatInt.h"

#include <cstring>


namespace {

/*
 * Word arrays up to this size live on the C stack: the words of a script
 * call (the script's own plus at most five), the words of an attribute
 * list (names and values).
 */
constexpr int STATIC_WORDS = 16;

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
 *	appended, and records its completion code. The event's words are
 *	held for the call and released after it (fresh ones are freed).
 *	The script's own words are its prepared ones, held by the script,
 *	which the call holds in turn.
 *----------------------------------------------------------------------
 */
void
InvokeCallback(ExpatParser *rec, CallbackKind kind, int wordc,
	Tcl_Obj *const wordv[])
{
    Tcl_Interp *interp = rec->interp;
    CallbackScript *script = rec->scripts[kind];
    int code;

    for (int i = 0; i < wordc; i++) {
	Tcl_IncrRefCount(wordv[i]);
    }
    if (script->wordc < 0) {
	int length;
	code = Tcl_ListObjLength(interp, script->value, &length);
    } else {
	int objc = script->wordc + wordc;
	Tcl_Obj *staticv[STATIC_WORDS];
	Tcl_Obj **objv = objc <= STATIC_WORDS ? staticv
		: static_cast<Tcl_Obj **>(ckalloc(objc * sizeof(Tcl_Obj *)));
	for (int i = 0; i < script->wordc; i++) {
	    objv[i] = script->wordv[i];
	}
	for (int i = 0; i < wordc; i++) {
	    objv[script->wordc + i] = wordv[i];
	}
	script->refCount++;
	code = Tcl_EvalObjv(interp, objc, objv, TCL_EVAL_GLOBAL);
	IvraXmlReleaseScript(script);
	if (objv != staticv) {
	    ckfree(objv);
	}
    }
    for (int i = 0; i < wordc; i++) {
	Tcl_DecrRefCount(wordv[i]);
    }
    RecordOutcome(rec, code);
}

/*
 *----------------------------------------------------------------------
 * DeliverText, FlushText --
 *	Hand the buffered character data to the character data script as
 *	one piece. Every handler of another event flushes first, so that
 *	joined text still comes before the event that ended it.
 *----------------------------------------------------------------------
 */
void
DeliverText(ExpatParser *rec)
{
    int len = Tcl_DStringLength(&rec->text);
    Tcl_Obj *text = WantsCallback(rec, CB_CHARACTER_DATA)
	    ? IvraXmlPieceText(rec, Tcl_DStringValue(&rec->text), len) : nullptr;

    if (len > IVRA_XML_KEPT_TEXT) {
	Tcl_DStringFree(&rec->text);
    } else {
	Tcl_DStringSetLength(&rec->text, 0);
    }
    if (text != nullptr) {
	InvokeCallback(rec, CB_CHARACTER_DATA, 1, &text);
    }
}

inline void
FlushText(ExpatParser *rec)
{
    if (Tcl_DStringLength(&rec->text) > 0) {
	DeliverText(rec);
    }
}

/*
 *----------------------------------------------------------------------
 * AppendText --
 *	Adds a piece of character data to the buffered text. A document's
 *	text comes in many small pieces (a line, an entity's text), so one
 *	that fits the buffer is copied in place; Tcl_DStringAppend only
 *	grows the buffer (doubling it).
 *----------------------------------------------------------------------
 */
inline void
AppendText(ExpatParser *rec, const XML_Char *s, int len)
{
    Tcl_DString *text = &rec->text;

    if (len >= text->spaceAvl - text->length) {
	Tcl_DStringAppend(text, s, len);
	return;
    }
    memcpy(text->string + text->length, s, len);
    text->length += len;
    text->string[text->length] = '\0';
}

/*
 *----------------------------------------------------------------------
 * DeliverPiece --
 *	Runs the script of a text event (character data, default text)
 *	with its piece, after any text still buffered: that came first,
 *	even when buffering has been switched off since.
 *----------------------------------------------------------------------
 */
void
DeliverPiece(ExpatParser *rec, CallbackKind kind, const XML_Char *s, int len)
{
    FlushText(rec);
    if (!WantsCallback(rec, kind)) {
	return;
    }
    Tcl_Obj *piece = IvraXmlPieceText(rec, s, len);
    InvokeCallback(rec, kind, 1, &piece);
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

    FlushText(rec);
    if (rec->status == STATUS_CONTINUE) {
	rec->continueDepth++;
	return;
    }
    if (!WantsCallback(rec, CB_ELEMENT_START)) {
	return;
    }
    /*
     * The attribute list is made in one go from the words, without
     * growing; the names are the shared ones, the list the kept one.
     */
    int count = 0;
    while (atts[count] != nullptr) {
	count++;
    }
    Tcl_Obj *attrs = rec->emptyList;
    if (count > 0) {
	Tcl_Obj *staticv[STATIC_WORDS];
	Tcl_Obj **attrv = count <= STATIC_WORDS ? staticv
		: static_cast<Tcl_Obj **>(ckalloc(count * sizeof(Tcl_Obj *)));
	for (int i = 0; i < count; i += 2) {
	    attrv[i] = IvraXmlName(rec, atts[i]);
	    attrv[i + 1] = IvraXmlAttributeValue(rec, i / 2, atts[i + 1]);
	}
	attrs = IvraXmlAttributeList(rec, count, attrv);
	if (attrv != staticv) {
	    ckfree(attrv);
	}
    }
    Tcl_Obj *words[] = { IvraXmlName(rec, name), attrs };
    InvokeCallback(rec, CB_ELEMENT_START, 2, words);
    IvraXmlReleaseAttributeList(rec, attrs);
}

void XMLCALL
ElementEndHandler(void *userData, const XML_Char *name)
{
    ExpatParser *rec = static_cast<ExpatParser *>(userData);

    FlushText(rec);
    if (rec->status == STATUS_CONTINUE) {
	if (rec->continueDepth-- == 1) {
	    rec->status = STATUS_NORMAL;
	}
	return;
    }
    if (!WantsCallback(rec, CB_ELEMENT_END)) {
	return;
    }
    Tcl_Obj *words[] = { IvraXmlName(rec, name) };
    InvokeCallback(rec, CB_ELEMENT_END, 1, words);
}

void XMLCALL
CharacterDataHandler(void *userData, const XML_Char *s, int len)
{
    ExpatParser *rec = static_cast<ExpatParser *>(userData);

    if (!WantsCallback(rec, CB_CHARACTER_DATA)) {
	return;
    }
    if (rec->bufferText) {
	AppendText(rec, s, len);
	return;
    }
    DeliverPiece(rec, CB_CHARACTER_DATA, s, len);
}

void XMLCALL
ProcessingInstructionHandler(void *userData, const XML_Char *target,
	const XML_Char *data)
{
    ExpatParser *rec = static_cast<ExpatParser *>(userData);

    FlushText(rec);
    if (!WantsCallback(rec, CB_PROCESSING_INSTRUCTION)) {
	return;
    }
    Tcl_Obj *words[] = {
	IvraXmlNewText(rec, target, -1), IvraXmlNewText(rec, data, -1)
    };
    InvokeCallback(rec, CB_PROCESSING_INSTRUCTION, 2, words);
}

void XMLCALL
DefaultHandler(void *userData, const XML_Char *s, int len)
{
    DeliverPiece(static_cast<ExpatParser *>(userData), CB_DEFAULT, s, len);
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
	IvraXmlNewText(rec, entityName, -1), IvraXmlNewText(rec, base, -1),
	IvraXmlNewText(rec, systemId, -1), IvraXmlNewText(rec, publicId, -1),
	IvraXmlNewText(rec, notationName, -1)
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
	IvraXmlNewText(rec, notationName, -1), IvraXmlNewText(rec, base, -1),
	IvraXmlNewText(rec, systemId, -1), IvraXmlNewText(rec, publicId, -1)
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

    FlushText(rec);
    if (WantsCallback(rec, CB_EXTERNAL_ENTITY)) {
	Tcl_Obj *words[] = {
	    IvraXmlNewText(rec, context, -1), IvraXmlNewText(rec, base, -1),
	    IvraXmlNewText(rec, systemId, -1), IvraXmlNewText(rec, publicId, -1)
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

    IvraXmlSetResult(rec->interp, "not implemented");
    return XML_STATUS_ERROR;
}

} // namespace

/*
 *----------------------------------------------------------------------
 * IvraXmlInstallHandlers --
 *	Installs the record's handlers and user data on an expat parser.
 *----------------------------------------------------------------------
 */
void
IvraXmlInstallHandlers(ExpatParser *rec, XML_Parser parser)
{
    XML_SetUserData(parser, rec);
    XML_SetElementHandler(parser, ElementStartHandler, ElementEndHandler);
    XML_SetCharacterDataHandler(parser, CharacterDataHandler);
    XML_SetProcessingInstructionHandler(parser,
	    ProcessingInstructionHandler);
    IvraXmlInstallDefaultHandler(rec, parser);
    XML_SetUnparsedEntityDeclHandler(parser, UnparsedEntityDeclHandler);
    XML_SetNotationDeclHandler(parser, NotationDeclHandler);
    XML_SetExternalEntityRefHandler(parser, ExternalEntityRefHandler);
    XML_SetUnknownEncodingHandler(parser, UnknownEncodingHandler, rec);
}

/*
 *----------------------------------------------------------------------
 * IvraXmlInstallDefaultHandler --
 *	Installs the default handler that fits the record's default script.
 *	With a script, the non-expanding handler: a reference to an internal
 *	entity reaches the script as written, so that the text of the
 *	document can be rebuilt from it. Without one, no handler, in the
 *	expanding mode: the entity's text reaches the character data script
 *	(the non-expanding mode without a handler would drop it).
 *----------------------------------------------------------------------
 */
void
IvraXmlInstallDefaultHandler(ExpatParser *rec, XML_Parser parser)
{
    if (rec->scripts[CB_DEFAULT] != nullptr) {
	XML_SetDefaultHandler(parser, DefaultHandler);
    } else {
	XML_SetDefaultHandlerExpand(parser, nullptr);
    }
}

/*
 *----------------------------------------------------------------------
 * IvraXmlNewScript --
 *	Prepares a configured script for its calls, with one reference for
 *	the caller; NULL when memory is short.
 *----------------------------------------------------------------------
 */
CallbackScript *
IvraXmlNewScript(Tcl_Obj *value)
{
    int wordc;
    Tcl_Obj **wordv;
    if (Tcl_ListObjGetElements(nullptr, value, &wordc, &wordv) != TCL_OK) {
	wordc = -1;
    }
    CallbackScript *script = static_cast<CallbackScript *>(IvraXmlAlloc(
	    sizeof(CallbackScript) + (wordc > 0 ? wordc : 0) * sizeof(Tcl_Obj *)));
    if (script == nullptr) {
	return nullptr;
    }
    script->refCount = 1;
    script->value = value;
    Tcl_IncrRefCount(value);
    script->wordc = wordc;
    script->wordv = reinterpret_cast<Tcl_Obj **>(script + 1);
    for (int i = 0; i < wordc; i++) {
	script->wordv[i] = wordv[i];
	Tcl_IncrRefCount(wordv[i]);
    }
    return script;
}

/*
 *----------------------------------------------------------------------
 * IvraXmlReleaseScript --
 *	Drops a reference to a prepared script, freeing it with the last.
 *----------------------------------------------------------------------
 */
void
IvraXmlReleaseScript(CallbackScript *script)
{
    if (--script->refCount > 0) {
	return;
    }
    for (int i = 0; i < script->wordc; i++) {
	Tcl_DecrRefCount(script->wordv[i]);
    }
    Tcl_DecrRefCount(script->value);
    IvraXmlFree(script);
}
