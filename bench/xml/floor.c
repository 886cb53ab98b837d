/*
 * floor.c FILE ?CHUNK? -- the speed of expat itself: parses FILE with empty
 * start, end and character data handlers, from memory, in one piece or in
 * pieces of CHUNK bytes. Prints the seconds spent in XML_Parse.
 */
#include <expat.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static void XMLCALL start(void *u, const XML_Char *n, const XML_Char **a) { (void) u; (void) n; (void) a; }
static void XMLCALL end(void *u, const XML_Char *n) { (void) u; (void) n; }
static void XMLCALL text(void *u, const XML_Char *s, int len) { (void) u; (void) s; (void) len; }

int main(int argc, char **argv)
{
    FILE *f = fopen(argv[1], "rb");
    if (f == NULL) { perror(argv[1]); return 1; }
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    char *data = malloc(size);
    if (fread(data, 1, size, f) != (size_t) size) { perror("read"); return 1; }
    fclose(f);
    long chunk = argc > 2 ? atol(argv[2]) : size;

    XML_Parser p = XML_ParserCreate(NULL);
    XML_SetElementHandler(p, start, end);
    XML_SetCharacterDataHandler(p, text);
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (long off = 0; off < size; off += chunk) {
        long len = size - off < chunk ? size - off : chunk;
        if (XML_Parse(p, data + off, (int) len, off + len == size) == XML_STATUS_ERROR) {
            fprintf(stderr, "%s\n", XML_ErrorString(XML_GetErrorCode(p)));
            return 1;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    printf("%.6f\n", (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9);
    XML_ParserFree(p);
    free(data);
    return 0;
}
