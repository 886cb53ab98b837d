/*
 * ivraExpat.cpp --
 *
 *	The expat command: event-driven XML parser commands on top of the
 *	expat library. Each parser command feeds the document given to its
 *	parse methods (a value, a channel, a file) to an expat parser and,
 *	for every parse event, evaluates the Tcl script configured for that
 *	event with the event's data appended as words. The completion code
 *	of a script steers the rest of the parse: break silences callbacks,
 *	continue skips the rest of the current element, an error aborts with
 *	the script's error.
 *
 *	Scripts run inside XML_Parse and may do anything to the parser command
 *	that runs them: delete it, reset it, reconfigure it or try to parse
 *	with it again. The record and the expat parser that XML_Parse is using
 *	therefore stay alive until XML_Parse returns (see IvraXmlBeginParse).
 */

#include "ivraExpatInt.h"
#include "ivraTclStubs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

/*
 *----------------------------------------------------------------------
 * IvraXmlAlloc, IvraXmlFree --
 *	The allocator of the library's records: Tcl's, or malloc in the
 *	sanitizer build so that use-after-free is seen. IvraXmlAlloc returns
 *	NULL when memory is short.
 *----------------------------------------------------------------------
 */
void *
IvraXmlAlloc(size_t size)
{
#ifdef IVRA_USE_MALLOC
    return malloc(size);
#else
    return attemptckalloc(size);
#endif
}

void
IvraXmlFree(void *ptr)
{
#ifdef IVRA_USE_MALLOC
    free(ptr);
#else
    ckfree(ptr);
#endif
}

/*
 *----------------------------------------------------------------------
 * IvraXmlSetResult --
 *	Sets a constant message as the interpreter result.
 *----------------------------------------------------------------------
 */
void
IvraXmlSetResult(Tcl_Interp *interp, const char *message)
{
    Tcl_SetObjResult(interp, Tcl_NewStringObj(message, -1));
}

namespace {

constexpr const char *METHODS[] = {
    "configure", "cget", "parse", "parsechannel", "parsefile", "reset",
    nullptr
};
enum Method {
    M_CONFIGURE, M_CGET, M_PARSE, M_PARSECHANNEL, M_PARSEFILE, M_RESET
};

constexpr const char *OPTIONS[] = {
    "-final", "-baseurl",
    "-elementstartcommand", "-elementendcommand", "-characterdatacommand",
    "-processinginstructioncommand", "-defaultcommand",
    "-unparsedentitydeclcommand", "-notationdeclcommand",
    "-externalentitycommand",
    "-unknownencodingcommand", "-buffertext", nullptr
};
enum Option {
    OPT_FINAL, OPT_BASEURL, OPT_FIRST_SCRIPT,
    OPT_UNKNOWN_ENCODING = OPT_FIRST_SCRIPT + CB_COUNT, OPT_BUFFER_TEXT
};
static_assert(sizeof(OPTIONS) / sizeof(OPTIONS[0]) == OPT_BUFFER_TEXT + 2,
	"every callback kind has its option");

/*
 *----------------------------------------------------------------------
 * CreateExpatParser --
 *	Gives the record a fresh expat parser with all handlers installed
 *	and a fresh parse state: no document kind yet, no text held back or
 *	buffered, no names. The scripts and options are kept; the previous
 *	handle is left to the caller. On failure the record is unchanged.
 *----------------------------------------------------------------------
 */
int
CreateExpatParser(ExpatParser *rec)
{
    XML_Parser parser = XML_ParserCreate(nullptr);

    if (parser == nullptr) {
	IvraXmlSetResult(rec->interp, "unable to create expat parser");
	return TCL_ERROR;
    }
    IvraXmlInstallHandlers(rec, parser);
    rec->parser = parser;
    rec->final = 1;
    rec->status = STATUS_NORMAL;
    if (rec->savedResult != nullptr) {
	Tcl_DiscardInterpState(rec->savedResult);
	rec->savedResult = nullptr;
    }
    rec->continueDepth = 0;
    rec->heldLength = 0;
    rec->docKind = DOC_UNDECIDED;
    Tcl_DStringFree(&rec->text);
    IvraXmlForgetNames(rec);
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 * ReplaceParser --
 *	Swaps in a fresh expat parser (reset, "-final" switched off). The old
 *	handle is freed, unless a callback of it is running: then it is
 *	stopped and left to IvraXmlFeedPiece, which frees it when XML_Parse
 *	returns. A parse call in progress ends either way: the rest of its
 *	document does not belong to the fresh parser.
 *----------------------------------------------------------------------
 */
int
ReplaceParser(ExpatParser *rec)
{
    XML_Parser old = rec->parser;

    if (CreateExpatParser(rec) != TCL_OK) {
	return TCL_ERROR;
    }
    if (rec->inParse) {
	rec->stopped = true;
    }
    if (old == rec->parsing) {
	XML_StopParser(old, XML_FALSE);
    } else {
	XML_ParserFree(old);
    }
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 * SetParseError --
 *	The message for a document that expat rejected, with its position,
 *	which the error code repeats as numbers.
 *----------------------------------------------------------------------
 */
void
SetParseError(Tcl_Interp *interp, XML_Parser parser)
{
    unsigned long line = XML_GetCurrentLineNumber(parser);
    unsigned long column = XML_GetCurrentColumnNumber(parser);
    char lineText[24], columnText[24];

    Tcl_ResetResult(interp);
    Tcl_SetObjResult(interp, Tcl_ObjPrintf(
	    "error \"%s\" at line %lu character %lu",
	    XML_ErrorString(XML_GetErrorCode(parser)), line, column));
    snprintf(lineText, sizeof(lineText), "%lu", line);
    snprintf(columnText, sizeof(columnText), "%lu", column);
    Tcl_SetErrorCode(interp, "IVRA", "XML", "PARSE", lineText, columnText,
	    nullptr);
}

} // namespace

/*
 *----------------------------------------------------------------------
 * IvraXmlBeginParse, IvraXmlEndParse --
 *	Bracket a parse call, which feeds one or more pieces to expat.
 *	IvraXmlBeginParse refuses a parse from inside a parse call of the same
 *	record, from a callback (it would re-enter expat on a handle that is
 *	mid-parse) or from a script the reading of a channel runs (it would
 *	parse into the middle of the document being read), starts the
 *	status afresh and preserves the record and the interpreter, so that
 *	a callback may delete the command (or the interpreter) and a handle
 *	replaced by a callback is freed only after XML_Parse is done with it.
 *	IvraXmlEndParse leaves the outcome in the interpreter: the error code has
 *	when it is not TCL_OK (expat's parse error wins over a script error),
 *	otherwise the failed script's error or an empty result.
 *----------------------------------------------------------------------
 */
int
IvraXmlBeginParse(ExpatParser *rec)
{
    if (rec->inParse) {
	Tcl_SetObjResult(rec->interp, Tcl_ObjPrintf(
		"cannot parse: parser \"%s\" is already parsing",
		Tcl_GetString(rec->name)));
	Tcl_SetErrorCode(rec->interp, "IVRA", "XML", "BUSY", nullptr);
	return TCL_ERROR;
    }
    if (rec->savedResult != nullptr) {
	Tcl_DiscardInterpState(rec->savedResult);
	rec->savedResult = nullptr;
    }
    rec->status = STATUS_NORMAL;
    rec->inParse = true;
    rec->stopped = false;
    Tcl_Preserve(rec);
    Tcl_Preserve(rec->interp);
    return TCL_OK;
}

int
IvraXmlEndParse(ExpatParser *rec, int code)
{
    Tcl_Interp *interp = rec->interp;

    if (code == TCL_OK) {
	if (rec->status == STATUS_ERROR) {
	    Tcl_RestoreInterpState(interp, rec->savedResult);
	    rec->savedResult = nullptr;
	    code = TCL_ERROR;
	} else {
	    Tcl_ResetResult(interp);
	}
    }
    rec->inParse = false;
    Tcl_Release(interp);
    Tcl_Release(rec);
    return code;
}

/*
 *----------------------------------------------------------------------
 * IvraXmlFeedPiece --
 *	Feeds one piece of the document to expat, which runs the callbacks.
 *	Fails with expat's parse error, or when the piece cannot belong to
 *	the document (bytes after text or text after bytes). An empty piece
 *	that does not end the document is not fed while the document's kind
 *	is undecided, so that it cannot fix the encoding before the first
 *	real piece.
 *----------------------------------------------------------------------
 */
int
IvraXmlFeedPiece(ExpatParser *rec, Tcl_Obj *dataObj, int isFinal)
{
    Tcl_DString external;
    const char *data;
    int len;

    Tcl_DStringInit(&external);
    Tcl_IncrRefCount(dataObj);
    int code = IvraXmlDocumentPiece(rec, dataObj, isFinal, &external, &data,
	    &len);
    if (code == TCL_OK
	    && (len > 0 || isFinal || rec->docKind != DOC_UNDECIDED)) {
	XML_Parser handle = rec->parser;
	rec->parsing = handle;
	enum XML_Status ok = XML_Parse(handle, data, len, isFinal);
	rec->parsing = nullptr;
	if (ok == XML_STATUS_ERROR && !rec->stopped) {
	    SetParseError(rec->interp, handle);
	    code = TCL_ERROR;
	}
	if (handle != rec->parser) {
	    XML_ParserFree(handle);
	}
    }
    Tcl_DStringFree(&external);
    Tcl_DecrRefCount(dataObj);
    return code;
}

namespace {

/*
 *----------------------------------------------------------------------
 * ParseData --
 *	The parse operation of one value: the whole of it is one piece,
 *	ending the document when "-final" is on.
 *----------------------------------------------------------------------
 */
int
ParseData(ExpatParser *rec, Tcl_Obj *dataObj)
{
    if (IvraXmlBeginParse(rec) != TCL_OK) {
	return TCL_ERROR;
    }
    return IvraXmlEndParse(rec, IvraXmlFeedPiece(rec, dataObj, rec->final));
}

/*
 *----------------------------------------------------------------------
 * SetScript --
 *	Stores a script option's value, prepared for its calls, in its
 *	slot; an empty or blank script removes the callback. A call running
 *	the old script keeps it until it returns.
 *----------------------------------------------------------------------
 */
int
SetScript(ExpatParser *rec, CallbackScript **slotPtr, Tcl_Obj *value)
{
    int length;
    CallbackScript *script = nullptr;

    /*
     * A script of no words (blank) is no callback: run, it would make the
     * event's first word, which the document supplies, the command.
     */
    if (Tcl_ListObjLength(nullptr, value, &length) != TCL_OK) {
	length = 1;
    }
    if (length > 0) {
	script = IvraXmlNewScript(value);
	if (script == nullptr) {
	    IvraXmlSetResult(rec->interp, "not enough memory for the script");
	    return TCL_ERROR;
	}
    }
    if (*slotPtr != nullptr) {
	IvraXmlReleaseScript(*slotPtr);
    }
    *slotPtr = script;
    return TCL_OK;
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
		IvraXmlSetResult(interp, "unable to set base URL");
		return TCL_ERROR;
	    }
	    break;
	case OPT_UNKNOWN_ENCODING:
	    if (SetScript(rec, &rec->unknownEncodingScript, value) != TCL_OK) {
		return TCL_ERROR;
	    }
	    break;
	case OPT_BUFFER_TEXT: {
	    int on;
	    if (Tcl_GetBooleanFromObj(interp, value, &on) != TCL_OK) {
		return TCL_ERROR;
	    }
	    rec->bufferText = on;
	    break;
	}
	default:
	    if (SetScript(rec, &rec->scripts[option - OPT_FIRST_SCRIPT], value)
		    != TCL_OK) {
		return TCL_ERROR;
	    }
	    if (option == OPT_FIRST_SCRIPT + CB_DEFAULT) {
		IvraXmlInstallDefaultHandler(rec, rec->parser);
	    }
	    break;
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
 * CgetOption --
 *	The current value of an option as the interpreter result: "-final"
 *	and "-buffertext" as 0 or 1, the base URL of the current expat
 *	parser, a script as configured; the empty value where none is set.
 *----------------------------------------------------------------------
 */
int
CgetOption(ExpatParser *rec, Tcl_Obj *optionObj)
{
    Tcl_Interp *interp = rec->interp;
    int option;

    if (Tcl_GetIndexFromObj(interp, optionObj, OPTIONS, "switch", 0,
	    &option) != TCL_OK) {
	return TCL_ERROR;
    }
    Tcl_Obj *value = nullptr;
    CallbackScript *script = nullptr;
    switch (option) {
    case OPT_FINAL:
	value = Tcl_NewIntObj(rec->final);
	break;
    case OPT_BASEURL: {
	const XML_Char *base = XML_GetBase(rec->parser);
	if (base != nullptr) {
	    value = Tcl_NewStringObj(base, -1);
	}
	break;
    }
    case OPT_UNKNOWN_ENCODING:
	script = rec->unknownEncodingScript;
	break;
    case OPT_BUFFER_TEXT:
	value = Tcl_NewIntObj(rec->bufferText);
	break;
    default:
	script = rec->scripts[option - OPT_FIRST_SCRIPT];
	break;
    }
    if (script != nullptr) {
	value = script->value;
    }
    if (value != nullptr) {
	Tcl_SetObjResult(interp, value);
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
    for (CallbackScript *script : rec->scripts) {
	if (script != nullptr) {
	    IvraXmlReleaseScript(script);
	}
    }
    if (rec->unknownEncodingScript != nullptr) {
	IvraXmlReleaseScript(rec->unknownEncodingScript);
    }
    IvraXmlForgetNames(rec);
    Tcl_DeleteHashTable(&rec->names);
    Tcl_DStringFree(&rec->text);
    Tcl_DecrRefCount(rec->emptyList);
    IvraXmlForgetKeptText(rec);
    if (rec->savedResult != nullptr) {
	Tcl_DiscardInterpState(rec->savedResult);
    }
    Tcl_FreeEncoding(rec->utf8);
    IvraXmlFree(rec);
}

/*
 *----------------------------------------------------------------------
 * ParserDeleted --
 *	Delete callback of a parser command. A parse call in progress is
 *	stopped (no further script runs, nothing more is read) and the record
 *	goes when the call returns.
 *----------------------------------------------------------------------
 */
void
ParserDeleted(ClientData clientData)
{
    ExpatParser *rec = static_cast<ExpatParser *>(clientData);

    if (rec->inParse) {
	rec->stopped = true;
    }
    if (rec->parsing != nullptr) {
	XML_StopParser(rec->parsing, XML_FALSE);
    }
    Tcl_EventuallyFree(rec, FreeParserRecord);
}

/*
 *----------------------------------------------------------------------
 * ParserObjCmd --
 *	The parser command: configure, cget, parse, parsechannel, parsefile,
 *	reset.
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
	if (objc != 3) {
	    Tcl_WrongNumArgs(interp, 2, objv, "option");
	    return TCL_ERROR;
	}
	return CgetOption(rec, objv[2]);
    case M_PARSE:
	if (objc != 3) {
	    Tcl_WrongNumArgs(interp, 2, objv, "data");
	    return TCL_ERROR;
	}
	return ParseData(rec, objv[2]);
    case M_PARSECHANNEL:
    case M_PARSEFILE: {
	int pieceSize = IVRA_XML_PIECE_SIZE;
	if (objc != 3 && objc != 4) {
	    Tcl_WrongNumArgs(interp, 2, objv, method == M_PARSECHANNEL
		    ? "channel ?pieceSize?" : "fileName ?pieceSize?");
	    return TCL_ERROR;
	}
	if (objc == 4 && IvraXmlGetPieceSize(interp, objv[3], &pieceSize)
		!= TCL_OK) {
	    return TCL_ERROR;
	}
	return method == M_PARSECHANNEL
		? IvraXmlParseChannelNamed(rec, objv[2], pieceSize)
		: IvraXmlParseFile(rec, objv[2], pieceSize);
    }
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
	    IvraXmlAlloc(sizeof(ExpatParser)));
    if (rec == nullptr) {
	IvraXmlSetResult(interp, "unable to create parser");
	return TCL_ERROR;
    }
    memset(rec, 0, sizeof(*rec));
    rec->interp = interp;
    Tcl_DStringInit(&rec->text);
    Tcl_InitHashTable(&rec->names, TCL_STRING_KEYS);
    if (CreateExpatParser(rec) != TCL_OK) {
	IvraXmlFree(rec);
	return TCL_ERROR;
    }
    rec->name = objv[1];
    Tcl_IncrRefCount(rec->name);
    rec->emptyList = Tcl_NewObj();
    Tcl_IncrRefCount(rec->emptyList);
    rec->utf8 = Tcl_GetEncoding(nullptr, "utf-8");

    if (Tcl_CreateObjCommand(interp, Tcl_GetString(rec->name), ParserObjCmd,
	    rec, ParserDeleted) == nullptr) {
	/*
	 * Only an interpreter being deleted refuses new commands.
	 */
	FreeParserRecord(reinterpret_cast<char *>(rec));
	IvraXmlSetResult(interp, "unable to create parser");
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
    if (IvraBindTclStubs(interp, "8.1", "the expat command") == nullptr) {
	return TCL_ERROR;
    }
    if (Tcl_PkgProvide(interp, "ivra::xml::expat", "1.0") != TCL_OK) {
	return TCL_ERROR;
    }
    Tcl_CreateObjCommand(interp, "expat", ExpatObjCmd, nullptr, nullptr);
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 * Ivraexpat_SafeInit --
 *	The same in a safe interpreter: the parser reads no files (external
 *	entities are only reported to a script).
 *----------------------------------------------------------------------
 */
extern "C" __attribute__((visibility("default"))) int
Ivraexpat_SafeInit(Tcl_Interp *interp)
{
    return Ivraexpat_Init(interp);
}
