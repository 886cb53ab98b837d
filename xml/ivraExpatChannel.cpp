/*
 * ivraExpatChannel.cpp --
 *
 *	Parsing straight from a channel: parsechannel reads an open channel
 *	to its end, parsefile opens a file in binary, parses it and closes
 *	it. The document is read and fed in pieces, one in memory at a time,
 *	so that a document of any size is parsed in flat memory. All pieces
 *	belong to one parse call: the callbacks steer them as one, and a
 *	break, an error, a reset or the deletion of the parser ends the
 *	reading after the piece that saw it.
 */

#include "ivraExpatInt.h"

namespace {

/*
 *----------------------------------------------------------------------
 * SetChannelError --
 *	An error about a channel, named in the message, with an error code
 *	of the library.
 *----------------------------------------------------------------------
 */
void
SetChannelError(Tcl_Interp *interp, Tcl_Channel chan, const char *format,
	const char *code)
{
    Tcl_SetObjResult(interp, Tcl_ObjPrintf(format, Tcl_GetChannelName(chan)));
    Tcl_SetErrorCode(interp, "IVRA", "XML", code, nullptr);
}

/*
 *----------------------------------------------------------------------
 * ReadPiece --
 *	Reads the next piece of the document into pieceObj; *atEndPtr tells
 *	whether the channel has ended. A read error gives Tcl's message and
 *	POSIX error code. A non-blocking channel with nothing ready cannot
 *	be read to its end here, and is an error too.
 *----------------------------------------------------------------------
 */
int
ReadPiece(Tcl_Interp *interp, Tcl_Channel chan, Tcl_Obj *pieceObj,
	int pieceSize, bool *atEndPtr)
{
    int count = Tcl_ReadChars(chan, pieceObj, pieceSize, 0);

    if (count < 0) {
	Tcl_SetObjResult(interp, Tcl_ObjPrintf("error reading \"%s\": %s",
		Tcl_GetChannelName(chan), Tcl_PosixError(interp)));
	return TCL_ERROR;
    }
    *atEndPtr = Tcl_Eof(chan) != 0;
    if (count == 0 && !*atEndPtr && Tcl_InputBlocked(chan)) {
	SetChannelError(interp, chan, "cannot parse: channel \"%s\" is"
		" non-blocking and has no data ready", "BLOCKED");
	return TCL_ERROR;
    }
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 * ParseChannel --
 *	Reads chan to its end in pieces and parses each; the last one ends
 *	the document unless "-final" is off. What reaches expat is what the
 *	channel's encoding and translation make of it: a binary channel
 *	gives bytes, decoded by expat as the document declares. Reading
 *	stops early when a callback breaks, fails, resets or deletes the
 *	parser, or closes a channel of the interpreter (scriptVisible), which
 *	is an error; a reset or deletion by a script the reading ran (a
 *	channel transform) stops it before the piece is parsed. The channel
 *	is left where the last piece ended.
 *----------------------------------------------------------------------
 */
int
ParseChannel(ExpatParser *rec, Tcl_Channel chan, int pieceSize,
	bool scriptVisible)
{
    Tcl_Interp *interp = rec->interp;

    if (IvraXmlBeginParse(rec) != TCL_OK) {
	return TCL_ERROR;
    }
    Tcl_Obj *pieceObj = Tcl_NewObj();
    Tcl_IncrRefCount(pieceObj);
    int code;
    bool atEnd;
    while ((code = ReadPiece(interp, chan, pieceObj, pieceSize, &atEnd))
	    == TCL_OK && !rec->stopped) {
	code = IvraXmlFeedPiece(rec, pieceObj, atEnd && rec->final);
	if (code != TCL_OK || atEnd || rec->stopped
		|| rec->status == STATUS_BREAK || rec->status == STATUS_ERROR) {
	    break;
	}
	if (scriptVisible && !Tcl_IsChannelRegistered(interp, chan)) {
	    SetChannelError(interp, chan, "cannot parse: channel \"%s\" was"
		    " closed by a callback", "CLOSED");
	    code = TCL_ERROR;
	    break;
	}
    }
    Tcl_DecrRefCount(pieceObj);
    return IvraXmlEndParse(rec, code);
}

} // namespace

/*
 *----------------------------------------------------------------------
 * IvraXmlGetPieceSize --
 *	Reads the piece size argument: a positive integer.
 *----------------------------------------------------------------------
 */
int
IvraXmlGetPieceSize(Tcl_Interp *interp, Tcl_Obj *sizeObj, int *sizePtr)
{
    if (Tcl_GetIntFromObj(interp, sizeObj, sizePtr) != TCL_OK) {
	return TCL_ERROR;
    }
    if (*sizePtr <= 0) {
	Tcl_SetObjResult(interp, Tcl_ObjPrintf(
		"expected a positive piece size but got \"%s\"",
		Tcl_GetString(sizeObj)));
	Tcl_SetErrorCode(interp, "IVRA", "XML", "VALUE", nullptr);
	return TCL_ERROR;
    }
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 * IvraXmlParseChannelNamed --
 *	parsechannel: parses a readable channel of the interpreter, which is
 *	left open. A reference to the channel is held for the parse, so that
 *	a callback that closes it does not free it under the reading.
 *----------------------------------------------------------------------
 */
int
IvraXmlParseChannelNamed(ExpatParser *rec, Tcl_Obj *nameObj, int pieceSize)
{
    Tcl_Interp *interp = rec->interp;
    int mode;
    Tcl_Channel chan = Tcl_GetChannel(interp, Tcl_GetString(nameObj), &mode);

    if (chan == nullptr) {
	return TCL_ERROR;
    }
    if (!(mode & TCL_READABLE)) {
	Tcl_SetObjResult(interp, Tcl_ObjPrintf(
		"channel \"%s\" wasn't opened for reading",
		Tcl_GetString(nameObj)));
	Tcl_SetErrorCode(interp, "IVRA", "XML", "CHANNEL", nullptr);
	return TCL_ERROR;
    }
    Tcl_RegisterChannel(nullptr, chan);
    int code = ParseChannel(rec, chan, pieceSize, true);
    Tcl_UnregisterChannel(nullptr, chan);
    return code;
}

/*
 *----------------------------------------------------------------------
 * IvraXmlParseFile --
 *	parsefile: opens the file for reading in binary, so that expat reads
 *	the document's bytes as it declares them, parses it, and closes it
 *	whatever happened. The channel is not registered anywhere, so no
 *	script can reach it. A safe interpreter may not open files: it
 *	parses the channels it was given with parsechannel.
 *----------------------------------------------------------------------
 */
int
IvraXmlParseFile(ExpatParser *rec, Tcl_Obj *pathObj, int pieceSize)
{
    Tcl_Interp *interp = rec->interp;
    if (Tcl_IsSafe(interp)) {
	Tcl_SetObjResult(interp, Tcl_NewStringObj("permission denied: "
		"a safe interpreter cannot open files with parsefile", -1));
	Tcl_SetErrorCode(interp, "IVRA", "XML", "UNSAFE", nullptr);
	return TCL_ERROR;
    }
    Tcl_Channel chan = Tcl_FSOpenFileChannel(interp, pathObj, "r", 0);

    if (chan == nullptr) {
	return TCL_ERROR;
    }
    int code = Tcl_SetChannelOption(interp, chan, "-translation", "binary");
    if (code == TCL_OK) {
	code = ParseChannel(rec, chan, pieceSize, false);
    }
    Tcl_Close(nullptr, chan);
    return code;
}
