/*
 * ivraExpatText.cpp --
 *
 *	Text between Tcl and expat. A document reaches expat either as its
 *	own bytes (a byte array) or as Tcl text. expat hands out standard
 *	UTF-8; Tcl 8.6 keeps a NUL as C0 80 and a character beyond the BMP
 *	as a surrogate pair, so text passing either way is converted where
 *	it holds such characters, and left alone (no copy) where it does not.
 */

#include "ivraExpatInt.h"

#include <cstdint>
#include <cstring>

namespace {

/*
 *----------------------------------------------------------------------
 * HasCharacterBeyondBmp --
 *	Whether standard UTF-8 holds a character beyond the BMP, that is a
 *	byte of F0 or more. Eight bytes are tested at a time: a byte has its
 *	top four bits set when its bit 7 survives and-ing with the word
 *	shifted by one, two and three bits (the shifts stay inside the byte
 *	for bit 7).
 *----------------------------------------------------------------------
 */
bool
HasCharacterBeyondBmp(const char *text, int len)
{
    constexpr uint64_t TOP_BITS = 0x8080808080808080ULL;
    int i = 0;

    for (; i + 8 <= len; i += 8) {
	uint64_t w;
	memcpy(&w, text + i, 8);
	if ((w & (w << 1) & (w << 2) & (w << 3) & TOP_BITS) != 0) {
	    return true;
	}
    }
    for (; i < len; i++) {
	if ((unsigned char) text[i] >= 0xF0) {
	    return true;
	}
    }
    return false;
}

} // namespace

/*
 *----------------------------------------------------------------------
 * IvraXmlNewText --
 *	A Tcl value for text delivered by expat (len -1: NUL-terminated;
 *	NULL: the empty value). expat hands out standard UTF-8, which is
 *	Tcl's form too except for characters beyond the BMP: Tcl 8.6 keeps
 *	those as surrogate pairs, so such text goes through the encoding.
 *----------------------------------------------------------------------
 */
Tcl_Obj *
IvraXmlNewText(ExpatParser *rec, const char *text, int len)
{
    if (text == nullptr) {
	return Tcl_NewObj();
    }
    if (len < 0) {
	len = (int) strlen(text);
    }
    if (!HasCharacterBeyondBmp(text, len)) {
	return Tcl_NewStringObj(text, len);
    }
    Tcl_DString ds;
    Tcl_ExternalToUtfDString(rec->utf8, text, len, &ds);
    Tcl_Obj *obj = Tcl_NewStringObj(Tcl_DStringValue(&ds),
	    Tcl_DStringLength(&ds));
    Tcl_DStringFree(&ds);
    return obj;
}

namespace {

/*
 *----------------------------------------------------------------------
 * KeptText --
 *	A text value made through a slot of the record that keeps the last
 *	value it made. When the script that got that value let it go (the
 *	slot's reference is the only one left), it is refilled in place: the
 *	text then costs no allocation, where a fresh value would cost a
 *	value, its bytes and the string form a script's string command adds,
 *	all made and freed again. Otherwise a fresh value, which the slot
 *	keeps from then on. Text larger than IVRA_XML_KEPT_TEXT gets a value
 *	of its own, so that one big text does not leave a big buffer behind.
 *----------------------------------------------------------------------
 */
Tcl_Obj *
KeptText(ExpatParser *rec, Tcl_Obj **slotPtr, const char *text, int len)
{
    Tcl_Obj *obj = *slotPtr;

    if (len > IVRA_XML_KEPT_TEXT) {
	return IvraXmlNewText(rec, text, len);
    }
    if (obj != nullptr && obj->refCount == 1
	    && !HasCharacterBeyondBmp(text, len)) {
	/*
	 * Emptied first, so that the string form of the old text (its
	 * character count) goes even when the lengths are equal.
	 */
	Tcl_SetObjLength(obj, 0);
	Tcl_SetObjLength(obj, len);
	memcpy(obj->bytes, text, len);
	return obj;
    }
    if (obj != nullptr) {
	Tcl_DecrRefCount(obj);
    }
    obj = IvraXmlNewText(rec, text, len);
    Tcl_IncrRefCount(obj);
    *slotPtr = obj;
    return obj;
}

} // namespace

/*
 *----------------------------------------------------------------------
 * IvraXmlPieceText, IvraXmlAttributeValue --
 *	The value of a piece of character data or default text, and of the
 *	index'th attribute value of an element start, for their callback:
 *	kept and refilled where the script lets them go (KeptText). The
 *	values of attributes past the first IVRA_XML_KEPT_VALUES are fresh.
 *----------------------------------------------------------------------
 */
Tcl_Obj *
IvraXmlPieceText(ExpatParser *rec, const char *text, int len)
{
    return KeptText(rec, &rec->pieceObj, text, len);
}

Tcl_Obj *
IvraXmlAttributeValue(ExpatParser *rec, int index, const char *text)
{
    int len = (int) strlen(text);

    if (index >= IVRA_XML_KEPT_VALUES) {
	return IvraXmlNewText(rec, text, len);
    }
    return KeptText(rec, &rec->attributeValues[index], text, len);
}

/*
 *----------------------------------------------------------------------
 * IvraXmlAttributeList, IvraXmlReleaseAttributeList --
 *	The attribute list of an element start, made of its words, and its
 *	release once the callback is over. The record keeps the last list
 *	(attributeList: when set, an empty list no one else holds) and fills
 *	it in place, which spares a value and its element array per element.
 *	It is emptied after the callback, so that the attribute values it
 *	held can be refilled too. A list the script kept, or made into
 *	something else than a list, is left to the script, and the next
 *	element start makes a fresh one.
 *----------------------------------------------------------------------
 */
Tcl_Obj *
IvraXmlAttributeList(ExpatParser *rec, int count, Tcl_Obj *const attrv[])
{
    Tcl_Obj *list = rec->attributeList;

    if (list != nullptr) {
	Tcl_ListObjReplace(nullptr, list, 0, 0, count, attrv);
	return list;
    }
    list = Tcl_NewListObj(count, attrv);
    Tcl_IncrRefCount(list);
    rec->attributeList = list;
    return list;
}

void
IvraXmlReleaseAttributeList(ExpatParser *rec, Tcl_Obj *list)
{
    static const Tcl_ObjType *const listType = Tcl_GetObjType("list");

    if (list != rec->attributeList) {
	return;
    }
    int count;
    if (list->refCount == 1 && list->typePtr == listType
	    && Tcl_ListObjLength(nullptr, list, &count) == TCL_OK
	    && Tcl_ListObjReplace(nullptr, list, 0, count, 0, nullptr)
		== TCL_OK) {
	return;
    }
    rec->attributeList = nullptr;
    Tcl_DecrRefCount(list);
}

/*
 *----------------------------------------------------------------------
 * IvraXmlForgetKeptText --
 *	Releases the values kept for refilling (when the record goes).
 *----------------------------------------------------------------------
 */
void
IvraXmlForgetKeptText(ExpatParser *rec)
{
    if (rec->pieceObj != nullptr) {
	Tcl_DecrRefCount(rec->pieceObj);
    }
    if (rec->attributeList != nullptr) {
	Tcl_DecrRefCount(rec->attributeList);
    }
    for (Tcl_Obj *value : rec->attributeValues) {
	if (value != nullptr) {
	    Tcl_DecrRefCount(value);
	}
    }
}

/*
 *----------------------------------------------------------------------
 * IvraXmlName --
 *	The value of an element or attribute name: made the first time the
 *	parser meets the name and shared from then on, so that a document's
 *	100 000 <item> tags cost one value, not 100 000. The table holds one
 *	reference (the cache none); the caller adds its own for as long as
 *	it uses it.
 *----------------------------------------------------------------------
 */
Tcl_Obj *
IvraXmlName(ExpatParser *rec, const char *name)
{
    /*
     * expat hands an attribute name out from the same place each time,
     * and often an element name too, so a small cache by that place comes
     * first. The place may hold another name by now: the strings are
     * compared, and a name value's bytes are those expat gave, unless it
     * had characters beyond the BMP (which then always take the table).
     */
    NameCacheEntry &cached = rec->nameCache[
	    (reinterpret_cast<uintptr_t>(name) >> 3) % IVRA_XML_NAME_CACHE];
    if (cached.key == name && strcmp(name, cached.value->bytes) == 0) {
	return cached.value;
    }

    int isNew;
    Tcl_HashEntry *entry = Tcl_CreateHashEntry(&rec->names, name, &isNew);
    if (isNew) {
	Tcl_Obj *value = IvraXmlNewText(rec, name, -1);
	Tcl_IncrRefCount(value);
	Tcl_SetHashValue(entry, value);
    }
    cached.key = name;
    cached.value = static_cast<Tcl_Obj *>(Tcl_GetHashValue(entry));
    return cached.value;
}

/*
 *----------------------------------------------------------------------
 * IvraXmlForgetNames --
 *	Empties the name table (with its expat parser, so that a parser
 *	reading document after document holds no more names than expat).
 *	The table stays ready for use.
 *----------------------------------------------------------------------
 */
void
IvraXmlForgetNames(ExpatParser *rec)
{
    Tcl_HashSearch search;

    for (Tcl_HashEntry *entry = Tcl_FirstHashEntry(&rec->names, &search);
	    entry != nullptr; entry = Tcl_NextHashEntry(&search)) {
	Tcl_DecrRefCount(static_cast<Tcl_Obj *>(Tcl_GetHashValue(entry)));
    }
    Tcl_DeleteHashTable(&rec->names);
    Tcl_InitHashTable(&rec->names, TCL_STRING_KEYS);
    for (NameCacheEntry &cached : rec->nameCache) {
	cached.key = nullptr;
    }
}

namespace {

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
 * IsPureByteArray --
 *	Whether a value is bytes only (read from a binary channel, made by
 *	encoding convertto or binary format), with no string form that
 *	would make it text.
 *----------------------------------------------------------------------
 */
bool
IsPureByteArray(Tcl_Obj *objPtr)
{
    static const Tcl_ObjType *const byteArrayType =
	    Tcl_GetObjType("bytearray");

    return objPtr->bytes == nullptr && objPtr->typePtr == byteArrayType;
}

/*
 *----------------------------------------------------------------------
 * DecideDocumentKind --
 *	Records how the document is given, from its first piece that is not
 *	empty, and refuses a later piece of the other kind: expat decodes a
 *	document with one encoding, fixed before its first byte.
 *----------------------------------------------------------------------
 */
int
DecideDocumentKind(ExpatParser *rec, DocumentKind kind)
{
    if (rec->docKind == kind) {
	return TCL_OK;
    }
    if (rec->docKind == DOC_UNDECIDED) {
	/*
	 * Nothing has reached this expat parser yet (empty pieces are not
	 * fed), so setting its encoding cannot fail.
	 */
	if (kind == DOC_STRING) {
	    XML_SetEncoding(rec->parser, "UTF-8");
	}
	rec->docKind = kind;
	return TCL_OK;
    }
    Tcl_SetObjResult(rec->interp, Tcl_ObjPrintf(
	    "cannot parse: the document was begun with %s, this piece is %s;"
	    " reset the parser to start another document",
	    rec->docKind == DOC_BYTES ? "bytes" : "a string",
	    kind == DOC_BYTES ? "bytes" : "a string"));
    Tcl_SetErrorCode(rec->interp, "IVRA", "XML", "MIXED", nullptr);
    return TCL_ERROR;
}

/*
 *----------------------------------------------------------------------
 * StringPiece --
 *	The bytes of a piece of text for expat: standard UTF-8. Tcl counts
 *	a character beyond the BMP as two, so a piece cut by character count
 *	(read from a channel, string range) can end in the middle of one;
 *	unless the piece ends the document, that half is held back and put
 *	in front of the next piece. buf holds converted text.
 *----------------------------------------------------------------------
 */
const char *
StringPiece(ExpatParser *rec, const char *data, int len, int isFinal,
	Tcl_DString *buf, int *lenPtr)
{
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
    if (!isFinal && EndsInHighSurrogate(data, len)) {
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

} // namespace

/*
 *----------------------------------------------------------------------
 * IvraXmlDocumentPiece --
 *	The bytes of a piece of the document as expat is to read them, in
 *	*dataPtr and *lenPtr. A pure byte array is the document's own bytes,
 *	which expat decodes by their declaration or byte order mark, the way
 *	a file is read. Any other value is text Tcl has decoded already: it
 *	goes to expat as UTF-8 and expat is told so, since a declaration
 *	naming another encoding no longer describes it. A piece of the other
 *	kind than the document's first is refused with an error. buf holds
 *	converted text.
 *----------------------------------------------------------------------
 */
int
IvraXmlDocumentPiece(ExpatParser *rec, Tcl_Obj *dataObj, int isFinal,
	Tcl_DString *buf, const char **dataPtr, int *lenPtr)
{
    int len;

    if (IsPureByteArray(dataObj)) {
	unsigned char *bytes = Tcl_GetByteArrayFromObj(dataObj, &len);
	if (len > 0 && DecideDocumentKind(rec, DOC_BYTES) != TCL_OK) {
	    return TCL_ERROR;
	}
	*dataPtr = reinterpret_cast<const char *>(bytes);
	*lenPtr = len;
	return TCL_OK;
    }
    const char *data = Tcl_GetStringFromObj(dataObj, &len);
    if (len > 0 && DecideDocumentKind(rec, DOC_STRING) != TCL_OK) {
	return TCL_ERROR;
    }
    *dataPtr = StringPiece(rec, data, len, isFinal, buf, lenPtr);
    return TCL_OK;
}
