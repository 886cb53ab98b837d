/*
 * ivraExpatText.cpp --
 *
 *	Text between Tcl and expat. expat reads and writes standard UTF-8;
 *	Tcl 8.6 keeps a NUL as C0 80 and a character beyond the BMP as a
 *	surrogate pair, so text passing either way is converted where it
 *	holds such characters, and left alone (no copy) where it does not.
 */

#include "ivraExpatInt.h"

#include <cstring>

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

} // namespace

/*
 *----------------------------------------------------------------------
 * IvraXmlExternalText --
 *	The bytes of a piece of the document as expat wants them: standard
 *	UTF-8. Tcl counts a character beyond the BMP as two, so a piece cut
 *	by character count (read from a channel, string range) can end in
 *	the middle of one; while the document is not final that half is held
 *	back and put in front of the next piece. buf holds converted text.
 *----------------------------------------------------------------------
 */
const char *
IvraXmlExternalText(ExpatParser *rec, Tcl_Obj *dataObj, Tcl_DString *buf,
	int *lenPtr)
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
