# cases.tcl -- the plain-code cases of the benchmark: label, the call the
# loop makes, and what it shows.

set cases {
    empty     {empty}   "an empty procedure"
    upvar     {inc x}   "upvar 1 and incr of the linked variable"
    infolevel {lev}     "info level"
    uplevel   {up}      "uplevel 1 of a set"
    infobody  {body}    "info body"
    rename    {ren}     "rename there and back"
    delete    {del}     "proc, then rename to {} (deletion)"
    namespace {ns}      "namespace eval, current, which, tail, qualifiers, exists"
}
