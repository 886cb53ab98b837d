# The part of the Ivra core that is written in Tcl. The core library
# carries this file as one text and evaluates it at global level while the
# package is loaded, after the root classes and their compiled methods
# exist and before the package is provided.

# Use the exported names unqualified while the script runs.
namespace eval :: {namespace import -force ::ivra::*}

# The default constructor: accepts anything, does nothing.
proc ::ivra::classes::ivra::Object::init args {}

# The exit handler that shutdown sends to ::ivra::Object; empty by default.
::ivra::Object requireNamespace
proc ::ivra::Object::__exitHandler {} {
;}

# Parameter declarations: a name alone gets the compiled accessor; a name
# with one value also records that value as the default.
::ivra::Class::Parameter requireNamespace
proc ::ivra::Class::Parameter::mkGetterSetter {cl name args} {
    switch [llength $args] {
        0 {}
        1 {$cl set __defaults($name) [lindex $args 0]}
        default {
            return -code error "parameter options are not supported: $name $args"
        }
    }
    $cl instparametercmd $name
}

# Library directory: $IVRA, a source tree we run in, or an ivra<version>
# directory along auto_path (where the package is installed or built).
namespace eval ::ivra::config {}
proc ::ivra::config::check_library_path {} {
    global env auto_path
    set dir ""
    if {[info exists env(IVRA)]} {
        set dir $env(IVRA)
    } elseif {[regexp {^(.*/ivra-[^/]*)/?.*$} [pwd] -> top]
              && [file isdirectory $top/generic]
              && [file isdirectory $top/library]} {
        set dir $top/library
    } else {
        set name ivra$::ivra::version
        foreach d $auto_path {
            foreach candidate [list [file join $d $name] [file join $d .. $name]] {
                if {[file isdirectory $candidate]} {
                    set dir $candidate
                    break
                }
            }
            if {$dir ne ""} break
        }
    }
    if {$dir eq ""} {
        puts stderr "Cannot locate the Ivra library on your system!"
        return 0
    }
    set ::ivra::lib $dir
    set auto_path [linsert $auto_path 0 $dir]
    foreach p [package names] {
        if {[string match ivra::* $p]} {package forget $p}
    }
}

set ::ivra::confdir ~/.ivra
set ::ivra::logdir $::ivra::confdir/log

namespace eval :: {namespace forget ::ivra::*}
