/*
 * evalfloor.c FILE PROCS: the floor of any binding that calls Tcl procedures.
 * expat parses FILE from memory and its handlers call the procedures of
 * PROCS (procs.tcl) with Tcl_EvalObjv, once per event, with the words the expat
 * command gives them, made as cheaply as can be: one value per distinct
 * element or attribute name for the whole run, a fresh value for each text
 * piece and attribute value, one shared empty attribute list. Prints the
 * seconds spent in XML_Parse, the callbacks made, elements and characters.
 */
#include <tcl.h>
#include <expat.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static Tcl_Interp *interp;
static Tcl_Obj *startProc, *endProc, *textProc, *emptyList;
static Tcl_HashTable names;
static long callbacks;

/* The shared value of a name. */
static Tcl_Obj *
Name(const char *name)
{
    int isNew;
    Tcl_HashEntry *entry = Tcl_CreateHashEntry(&names, name, &isNew);
    if (isNew) {
	Tcl_Obj *obj = Tcl_NewStringObj(name, -1);
	Tcl_IncrRefCount(obj);
	Tcl_SetHashValue(entry, obj);
    }
    return (Tcl_Obj *) Tcl_GetHashValue(entry);
}

/* Calls a procedure; objv[0] is held by the caller, the rest here. */
static void
Call(int objc, Tcl_Obj **objv)
{
    for (int i = 1; i < objc; i++) {
	Tcl_IncrRefCount(objv[i]);
    }
    if (Tcl_EvalObjv(interp, objc, objv, TCL_EVAL_GLOBAL) != TCL_OK) {
	fprintf(stderr, "%s\n", Tcl_GetStringResult(interp));
	exit(1);
    }
    for (int i = 1; i < objc; i++) {
	Tcl_DecrRefCount(objv[i]);
    }
    callbacks++;
}

static void XMLCALL
Start(void *u, const XML_Char *name, const XML_Char **atts)
{
    (void) u;
    int count = 0;
    while (atts[count] != NULL) {
	count++;
    }
    Tcl_Obj *attrs = emptyList;
    if (count > 0) {
	Tcl_Obj *attrv[count];
	for (int i = 0; i < count; i += 2) {
	    attrv[i] = Name(atts[i]);
	    attrv[i + 1] = Tcl_NewStringObj(atts[i + 1], -1);
	}
	attrs = Tcl_NewListObj(count, attrv);
    }
    Tcl_Obj *objv[] = { startProc, Name(name), attrs };
    Call(3, objv);
}

static void XMLCALL
End(void *u, const XML_Char *name)
{
    (void) u;
    Tcl_Obj *objv[] = { endProc, Name(name) };
    Call(2, objv);
}

static void XMLCALL
Text(void *u, const XML_Char *s, int len)
{
    (void) u;
    Tcl_Obj *objv[] = { textProc, Tcl_NewStringObj(s, len) };
    Call(2, objv);
}

/* A held value of a string. */
static Tcl_Obj *
Held(const char *s)
{
    Tcl_Obj *obj = Tcl_NewStringObj(s, -1);
    Tcl_IncrRefCount(obj);
    return obj;
}

int
main(int argc, char **argv)
{
    if (argc < 3) {
	fprintf(stderr, "usage: evalfloor FILE PROCS\n");
	return 2;
    }
    FILE *f = fopen(argv[1], "rb");
    if (f == NULL) {
	perror(argv[1]);
	return 1;
    }
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    char *data = malloc(size);
    if (fread(data, 1, size, f) != (size_t) size) {
	perror("read");
	return 1;
    }
    fclose(f);

    Tcl_FindExecutable(argv[0]);
    interp = Tcl_CreateInterp();
    if (Tcl_EvalFile(interp, argv[2]) != TCL_OK) {
	fprintf(stderr, "%s\n", Tcl_GetStringResult(interp));
	return 1;
    }
    Tcl_InitHashTable(&names, TCL_STRING_KEYS);
    startProc = Held("start");
    endProc = Held("end");
    textProc = Held("text");
    emptyList = Held("");

    XML_Parser p = XML_ParserCreate(NULL);
    XML_SetElementHandler(p, Start, End);
    XML_SetCharacterDataHandler(p, Text);
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    if (XML_Parse(p, data, (int) size, 1) == XML_STATUS_ERROR) {
	fprintf(stderr, "%s\n", XML_ErrorString(XML_GetErrorCode(p)));
	return 1;
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    printf("%.6f %ld %s %s\n",
	    (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9, callbacks,
	    Tcl_GetVar(interp, "elements", TCL_GLOBAL_ONLY),
	    Tcl_GetVar(interp, "chars", TCL_GLOBAL_ONLY));
    XML_ParserFree(p);
    free(data);
    return 0;
}
