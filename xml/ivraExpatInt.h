/*
 * ivraExpatInt.h --
 *
 *	Internal declarations of the expat command: the parser record and
 *	the functions its source files offer each other. ivraExpat.cpp has
 *	the commands and the parse operation, ivraExpatEvents.cpp the expat
 *	handlers and the callback scripts, ivraExpatText.cpp the passage of
 *	text between Tcl's form and expat's, ivraExpatChannel.cpp parsing
 *	from channels and files.
 */

#ifndef IVRA_EXPAT_INT_H_INCLUDED
#define IVRA_EXPAT_INT_H_INCLUDED

#include <tcl.h>
#include <expat.h>

#include <cstddef>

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
 * The callback scripts, in the order of their options (from
 * OPT_FIRST_SCRIPT on, see ivraExpat.cpp).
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
 * How the pieces of the current document are given: undecided until the
 * first piece that is not empty.
 */
enum DocumentKind {
    DOC_UNDECIDED,
    DOC_BYTES,			/* Byte arrays, decoded by expat. */
    DOC_STRING			/* Tcl strings, given to expat as UTF-8. */
};

/*
 * Text up to this size keeps its buffer for the next piece; larger
 * buffers are given back once delivered.
 */
constexpr int IVRA_XML_KEPT_TEXT = 65536;

/*
 * The values of this many attributes of an element start are kept for
 * refilling, as text pieces are.
 */
constexpr int IVRA_XML_KEPT_VALUES = 8;

/*
 * An entry of the cache in front of the name table: where expat handed a
 * name out last, and the name's value (held by the table).
 */
constexpr int IVRA_XML_NAME_CACHE = 64;
struct NameCacheEntry {
    const char *key;
    Tcl_Obj *value;
};

/*
 * A callback script prepared for its calls: the words of its list form,
 * taken once when it is configured and held with a reference each, so that
 * a call only copies their pointers. Reference counted: the record's slot
 * holds one reference and each call running the script another, so that a
 * script that reconfigures its own callback keeps its words until its call
 * returns. wordc is -1 for a script that is not a list; its calls fail
 * with the list's error.
 */
struct CallbackScript {
    int refCount;
    Tcl_Obj *value;		/* As configured (for cget), one reference. */
    int wordc;
    Tcl_Obj **wordv;		/* Right after the record, one ref each. */
};

/*
 * Parser state record: one per parser command, owned by the command.
 * Freed through Tcl_EventuallyFree, so that a parse in progress (which
 * holds it with Tcl_Preserve) keeps it until XML_Parse has returned.
 *
 * Invariants: parser is never NULL while the record lives. inParse is set
 * for the whole of a parse call, reading included, and at most one runs
 * per record: a parse from inside it (a callback, a channel's script) is
 * refused. parsing is the handle currently inside XML_Parse, or NULL.
 * When parsing != parser, the parsing handle was replaced by a callback
 * and belongs to the parse operation, which frees it once XML_Parse
 * returns. stopped is set when the running parse call was cut short by a
 * reset or by deletion of the command; from then on no script runs and
 * nothing more is read for the rest of that call. text holds character data only while bufferText is (or was
 * just) on and no other event has come since.
 */
struct ExpatParser {
    XML_Parser parser;
    Tcl_Interp *interp;
    Tcl_Obj *name;		/* The command name as given, one reference. */
    int final;			/* Is-final argument of the next XML_Parse. */
    int status;			/* ParseStatus of the current parse call. */
    Tcl_InterpState savedResult;/* Result and options of a failed script. */
    int continueDepth;		/* Open elements while status is CONTINUE. */
    CallbackScript *scripts[CB_COUNT];/* One reference each, or NULL. */
    CallbackScript *unknownEncodingScript;/* Kept for cget only. */
    bool bufferText;		/* Join adjacent character data? */
    Tcl_DString text;		/* Character data not delivered yet. */
    Tcl_HashTable names;	/* Name string -> its value, one ref each. */
    NameCacheEntry nameCache[IVRA_XML_NAME_CACHE];
    Tcl_Obj *emptyList;		/* The attribute list of elements without. */
    Tcl_Obj *pieceObj;		/* Last text piece value, one ref, or NULL. */
    Tcl_Obj *attributeValues[IVRA_XML_KEPT_VALUES];
				/* Last attribute values, as pieceObj. */
    Tcl_Obj *attributeList;	/* Empty attribute list to refill, one ref,
				 * or NULL. */
    bool inParse;
    XML_Parser parsing;
    bool stopped;
    Tcl_Encoding utf8;		/* Converts between expat's UTF-8 and Tcl's. */
    char heldSurrogate[3];	/* First half of a character beyond the BMP */
    int heldLength;		/* that ended the last piece (0 or 3 bytes). */
    DocumentKind docKind;	/* Of the document the parser is reading. */
};

/*
 * ivraExpat.cpp: records and messages.
 */
void *IvraXmlAlloc(size_t size);
void IvraXmlFree(void *ptr);
void IvraXmlSetResult(Tcl_Interp *interp, const char *message);

/*
 * ivraExpat.cpp: the parse operation. A parse call is bracketed by
 * IvraXmlBeginParse and IvraXmlEndParse and feeds one or more pieces of
 * the document in between; a piece that fails ends the call.
 */
int IvraXmlBeginParse(ExpatParser *rec);
int IvraXmlFeedPiece(ExpatParser *rec, Tcl_Obj *dataObj, int isFinal);
int IvraXmlEndParse(ExpatParser *rec, int code);

/*
 * ivraExpatChannel.cpp: parsing a channel or a file to its end in pieces
 * of a number of characters (bytes on a binary channel).
 */
constexpr int IVRA_XML_PIECE_SIZE = 65536;
int IvraXmlGetPieceSize(Tcl_Interp *interp, Tcl_Obj *sizeObj, int *sizePtr);
int IvraXmlParseChannelNamed(ExpatParser *rec, Tcl_Obj *nameObj,
	int pieceSize);
int IvraXmlParseFile(ExpatParser *rec, Tcl_Obj *pathObj, int pieceSize);

/*
 * ivraExpatEvents.cpp: the handlers on every expat parser of a record, and
 * the scripts they run.
 */
void IvraXmlInstallHandlers(ExpatParser *rec, XML_Parser parser);
void IvraXmlInstallDefaultHandler(ExpatParser *rec, XML_Parser parser);
CallbackScript *IvraXmlNewScript(Tcl_Obj *value);
void IvraXmlReleaseScript(CallbackScript *script);

/*
 * ivraExpatText.cpp: text from expat as Tcl values, pieces of a document
 * from Tcl values as expat's bytes.
 */
Tcl_Obj *IvraXmlNewText(ExpatParser *rec, const char *text, int len);
Tcl_Obj *IvraXmlPieceText(ExpatParser *rec, const char *text, int len);
Tcl_Obj *IvraXmlAttributeValue(ExpatParser *rec, int index, const char *text);
Tcl_Obj *IvraXmlAttributeList(ExpatParser *rec, int count,
	Tcl_Obj *const attrv[]);
void IvraXmlReleaseAttributeList(ExpatParser *rec, Tcl_Obj *list);
void IvraXmlForgetKeptText(ExpatParser *rec);
Tcl_Obj *IvraXmlName(ExpatParser *rec, const char *name);
void IvraXmlForgetNames(ExpatParser *rec);
int IvraXmlDocumentPiece(ExpatParser *rec, Tcl_Obj *dataObj, int isFinal,
	Tcl_DString *buf, const char **dataPtr, int *lenPtr);

#endif /* IVRA_EXPAT_INT_H_INCLUDED */
