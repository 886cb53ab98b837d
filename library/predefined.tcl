# predefined.tcl --
#
#	The part of Ivra written in Tcl. The core library carries this text and
#	evaluates it at global level once the root classes, the compiled methods
#	and ::ivra::Class::Parameter exist. Every command of the object system
#	is named fully qualified (::ivra::Object, ::ivra::my, ::ivra::next):
#	method bodies run in the caller's namespace, and the script imports
#	nothing into the global namespace, so that commands a user already has
#	there under the same names (Class, Object, my, ...) are left alone.

# The default constructor: creation always sends init, so every object must
# understand it, whatever the arguments.
::ivra::Object instproc init args {}

# ::ivra::@ swallows every message: documentation annotations written as
# "@ name {...}" cost nothing at run time.
::ivra::Object create ::ivra::@
::ivra::@ proc unknown args {}
namespace eval ::ivra {namespace export @}

# Tcl commands that work on the object's own variables.
foreach ::ivra::cmd {array append lappend trace eval} {
    ::ivra::Object insttclcmd $::ivra::cmd
}
unset ::ivra::cmd

# Appending to the registrations keeps the existing ones and their guards.
::ivra::Object instproc filterappend f {
    ::ivra::my filter [concat [::ivra::my info filter -guards] $f]
}
::ivra::Object instproc mixinappend m {
    ::ivra::my mixin [concat [::ivra::my info mixin] $m]
}
::ivra::Class instproc instfilterappend f {
    ::ivra::my instfilter [concat [::ivra::my info instfilter -guards] $f]
}
::ivra::Class instproc instmixinappend m {
    ::ivra::my instmixin [concat [::ivra::my info instmixin] $m]
}

# A class counts for an object when it is one of its mixins or appears in
# the precedence order of its class.
::ivra::Object instproc hasclass cl {
    if {[::ivra::my ismixin $cl]} {
        return 1
    }
    ::ivra::my istype $cl
}

# The exit handler is a procedure of ::ivra::Object that shutdown sends
# before it destroys the objects; an empty one always exists.
::ivra::Object proc unsetExitHandler {} {
    ::ivra::Object proc __exitHandler {} "\n;"
}
::ivra::Object unsetExitHandler
::ivra::Object proc setExitHandler newbody {
    ::ivra::Object proc __exitHandler {} $newbody
}
::ivra::Object proc getExitHandler {} {
    ::ivra::Object info body __exitHandler
}

# The parameter class turns one element of a parameter declaration into an
# accessor. Its instance variables hold the state of the element being
# processed: cl, name, setter, getter, access and extra. Options of an
# element (-default, -setter, -getter, -access, -values) arrive as calls of
# the procedures of the same name, sent by configure.
::ivra::Class::Parameter proc default val {
    ::ivra::my instvar cl name
    $cl set __defaults($name) $val
}
::ivra::Class::Parameter proc setter x {
    ::ivra::my set setter $x
}
::ivra::Class::Parameter proc getter x {
    ::ivra::my set getter $x
}
# With an access object, the accessor forwards to that object's getter and
# setter and passes the calling object along. The access object's variables
# are taken over as parameter state as well.
::ivra::Class::Parameter proc access obj {
    ::ivra::my set access $obj
    ::ivra::my set extra {[::ivra::self]}
    foreach v [$obj info vars] {
        if {[$obj array exists $v]} {
            ::ivra::my array set $v [$obj array get $v]
        } else {
            ::ivra::my set $v [$obj set $v]
        }
    }
}
::ivra::Class::Parameter proc mkGetterSetter {cl name args} {
    switch -- [llength $args] {
        0 {
            $cl instparametercmd $name
        }
        1 {
            $cl set __defaults($name) [lindex $args 0]
            $cl instparametercmd $name
        }
        default {
            ::ivra::my set extra ""
            ::ivra::my set setter set
            ::ivra::my set getter set
            ::ivra::my set access {[::ivra::self]}
            ::ivra::my set name $name
            ::ivra::my set cl $cl
            ::ivra::my configure {*}$args
            ::ivra::my instvar access getter setter extra
            # The current settings are written into the body as text, so
            # the accessor does not depend on this state afterwards.
            $cl instproc $name args [string map [list \
                @access@ $access @getter@ $getter @setter@ $setter \
                @extra@ $extra @name@ $name] {
    switch -- [llength $args] {
        0 {return [@access@ @getter@ @extra@ @name@]}
        1 {return [@access@ @setter@ @extra@ @name@ [lindex $args 0]]}
        default {return -code error "wrong # args: [::ivra::self] @name@ ?value?"}
    }
}]
        }
    }
}
# "-values param word ..." adds an instance invariant of the class being
# defined: the parameter's value must equal one of the words. The value is
# read from the object the invariant is checked on.
::ivra::Class::Parameter proc values {param args} {
    set cl [::ivra::my set cl]
    set alternatives {}
    foreach w $args {
        lappend alternatives \
            "\[string equal \[\[::ivra::self\] set [list $param]\] [list $w]\]"
    }
    set invariants [$cl info instinvar]
    lappend invariants [join $alternatives " || "]
    $cl instinvar $invariants
}

# An abstract method may only be reached through next from a method of the
# same name, or from the object itself.
::ivra::Object instproc abstract {methtype methname arglist} {
    if {$methtype ne "proc" && $methtype ne "instproc"} {
        set msg "invalid method type '$methtype',  must be either"
        return -code error "$msg 'proc' or 'instproc'."
    }
    ::ivra::my $methtype $methname $arglist [string map [list \
        @name@ [list $methname] @args@ [list $arglist]] {
    if {![string equal [::ivra::self callingproc] @name@] &&
        ![string equal [::ivra::self callingobject] [::ivra::self]]} {
        return -code error "Abstract method [join [list @name@ @args@]] called"
    }
    ::ivra::next
}]
}

# One copy handler does one copy: it collects the object and everything
# below it (child objects and plain namespaces, depth first) and re-creates
# each of them below the destination name.
::ivra::Class create ::ivra::Object::CopyHandler -parameter {
    {targetList ""} {dest ""} objLength
}
::ivra::Object::CopyHandler instproc makeTargetList t {
    ::ivra::my lappend targetList $t
    if {[::ivra::my isobject $t]} {
        if {![$t info hasNamespace]} {
            return
        }
        set children [$t info children]
    } else {
        set children {}
    }
    foreach c [namespace children $t] {
        if {![::ivra::my isobject $c]} {
            lappend children $c
        }
    }
    foreach c $children {
        ::ivra::my makeTargetList $c
    }
}
::ivra::Object::CopyHandler instproc copyNSVarsAndCmds {orig dest} {
    ::ivra::namespace_copyvars $orig $dest
    ::ivra::namespace_copycmds $orig $dest
}
# The name below the copied object, placed below the destination.
::ivra::Object::CopyHandler instproc getDest origin {
    set tail [string range $origin [::ivra::my objLength] end]
    return ::[string trimleft [::ivra::my dest]$tail :]
}
# A fresh object has none of these settings: only those the origin has
# are sent.
::ivra::Object::CopyHandler instproc copySetting {origin dest setting args} {
    set value [$origin info {*}$args]
    if {$value ne ""} {
        $dest $setting $value
    }
}
# Filters name methods, which must be there when the filter is registered:
# each copy gets its methods and variables before its filters, and its
# mixins (which may supply filter methods) before them too. Checking is
# switched on last, so that copying the variables checks nothing.
::ivra::Object::CopyHandler instproc copyTargets {} {
    foreach origin [::ivra::my targetList] {
        set dest [::ivra::my getDest $origin]
        if {![::ivra::my isobject $origin]} {
            namespace eval $dest {}
            ::ivra::my copyNSVarsAndCmds $origin $dest
            continue
        }
        [$origin info class] create $dest -noinit
        if {[::ivra::my isclass $origin]} {
            $dest superclass [$origin info superclass]
            $dest parameterclass [$origin info parameterclass]
            foreach {setting option} {parameter parameter instmixin instmixin} {
                ::ivra::my copySetting $origin $dest $setting {*}$option
            }
            ::ivra::my copyNSVarsAndCmds \
                ::ivra::classes$origin ::ivra::classes$dest
            foreach {setting option} {
                instfilter {instfilter -guards} instinvar instinvar
            } {
                ::ivra::my copySetting $origin $dest $setting {*}$option
            }
        }
        if {[$origin info hasNamespace]} {
            $dest requireNamespace
        }
        ::ivra::my copyNSVarsAndCmds $origin $dest
        foreach {setting option} {
            mixin mixin filter {filter -guards} invar invar check check
        } {
            ::ivra::my copySetting $origin $dest $setting {*}$option
        }
    }
}
::ivra::Object::CopyHandler instproc copy {obj dest} {
    ::ivra::my objLength [string length $obj]
    ::ivra::my dest $dest
    ::ivra::my makeTargetList $obj
    ::ivra::my copyTargets
}

# Copying onto the object's own name, with or without leading colons, does
# nothing; moving to the empty name only destroys the object. A move below
# the object itself is refused: the copy would go with the original. The
# root classes cannot be destroyed, so they cannot be moved either. A copy
# that fails half way takes away what it made (a destination that was
# there before stays) and reports its own error.
::ivra::Object instproc copy newName {
    if {[string trimleft $newName :] ne [string trimleft [::ivra::self] :]} {
        set dest ::[string trimleft $newName :]
        set fresh [expr {[info commands $dest] eq ""
            && ![namespace exists $dest]}]
        try {
            [::ivra::Object::CopyHandler new -volatile] copy [::ivra::self] $newName
        } on error {msg opts} {
            if {$fresh} {
                if {[::ivra::my isobject $dest]} {
                    catch {$dest destroy}
                }
                if {[namespace exists $dest]} {
                    namespace delete $dest
                }
            }
            return -options $opts $msg
        }
    }
}
::ivra::Object instproc move newName {
    set self [::ivra::self]
    if {$self in {::ivra::Object ::ivra::Class}} {
        return -code error "can't move $self: the object system depends on it"
    }
    if {[string trimleft $newName :] ne [string trimleft $self :]} {
        if {$newName ne ""} {
            # The copy's names are global ones (getDest).
            regsub -all {:::*} ::[string trimleft $newName :] :: target
            if {[string first ${self}:: $target] == 0} {
                return -code error -errorcode {IVRA MOVE INSIDE} \
                    "can't move \"$self\" to \"$newName\":\
                    the new name lies inside the object"
            }
            ::ivra::my copy $newName
            if {[::ivra::my isclass]} {
                # The instances and subclasses go with the class: its
                # destruction would leave them on the root classes.
                foreach inst [::ivra::my info instances] {
                    $inst class $target
                }
                foreach sub [::ivra::my info subclass] {
                    $sub superclass [lmap c [$sub info superclass] {
                        expr {$c eq $self ? $target : $c}
                    }]
                }
            }
            ::ivra::volatile_move $self $target
        }
        ::ivra::my destroy
    }
}

# Library configuration: loading files that define objects on demand, the
# old index builder and the search for the library directory.
::ivra::Object create ::ivra::config

# Sources a file and gives obj a stub for every method the index knows in
# that file but obj does not have yet; the stub sources the file that
# defines the method.
::ivra::config proc load {obj file} {
    source $file
    # The name is matched literally. Names hold no blanks (the index
    # builder splits words at them) but may hold braces: the key is cut at
    # its blanks, not read as a list.
    set prefix "$obj "
    set pattern [string map {\\ \\\\ * \\* ? \\? [ \\[ ] \\]} $prefix]*proc\ *
    foreach key [array names ::auto_index $pattern] {
        set rest [string range $key [string length $prefix] end]
        set blank [string first " " $rest]
        set type [string range $rest 0 $blank-1]
        set method [string range $rest $blank+1 end]
        switch -- $type {
            proc {set known [$obj info procs $method]}
            instproc {set known [$obj info instprocs $method]}
            default {continue}
        }
        if {$known eq ""} {
            $obj $type $method auto $::auto_index($key)
        }
    }
}

::ivra::config proc mkindex {meta dir args} {
    ::ivra::deprecated ::ivra::mkindex package
    set sep { +}
    set start {^ *}
    set word {([^ ]+)}
    set creators {}
    set shorts {}
    foreach c $meta {
        lappend creators "$start$c${sep}create$sep$word"
        lappend shorts "$start$c$sep$word"
    }
    set methods {}
    foreach t {proc instproc} {
        lappend methods "$start$word$sep\($t\)$sep$word"
    }
    # A creator followed by one of these is a method call, not a creation.
    set classMethods [::ivra::Class info instcommands]
    foreach cl [::ivra::Class info heritage] {
        lappend classMethods {*}[$cl info instcommands]
    }
    # The auto-loader evaluates the index, so every captured word and file
    # name goes in as a list element, and only $dir is left for it to
    # substitute: a line sets the key to the words followed by the file.
    set entry {{key file args} {
        set path "\[file join \$dir [list $file]\]"
        return "set [list $key] \[list $args $path\]\n"
    }}
    set oldDir [pwd]
    cd $dir
    set index "# Tcl autoload index file, version 2.0\n"
    # The comment stays one line whatever the arguments hold.
    append index [string map {\n \\n} "# ivra additions generated with\
        \"::ivra::mkindex [list $meta] [list $dir] [join $args]\""] \n
    set objects 0
    set methodCount 0
    set files {}
    if {[llength $args]} {
        set files [glob -nocomplain -- {*}$args]
    }
    foreach file $files {
        if {[catch {open $file} f opts]} {
            cd $oldDir
            return -options $opts $f
        }
        while {[gets $f line] >= 0} {
            foreach p $creators {
                if {[regexp $p $line -> n] && ![string match {$*} $n]} {
                    incr objects
                    append index [apply $entry auto_index($n) $file \
                        ::ivra::config::load $n]
                }
            }
            foreach p $shorts {
                if {[regexp $p $line -> n] && ![string match {$*} $n]
                        && $n ni $classMethods} {
                    incr objects
                    append index [apply $entry auto_index($n) $file \
                        ::ivra::config::load $n]
                }
            }
            foreach p $methods {
                if {[regexp $p $line -> o t m] && ![string match {$*} $o]
                        && ![string match {$*} $m]} {
                    incr methodCount
                    append index [apply $entry "auto_index($o $t $m)" $file \
                        source]
                }
            }
        }
        close $f
    }
    set out [open tclIndex a+]
    puts -nonewline $out $index
    close $out
    cd $oldDir
    return "$objects objects, $methodCount methods"
}

# Finds the library directory: $env(IVRA), a source tree the working
# directory lies in, or ivra<version> next to or above a directory of
# auto_path (the build tree's lib directory and the installed package
# directory both sit on auto_path).
::ivra::config proc check_library_path {} {
    global env auto_path
    set lib ""
    if {[info exists env(IVRA)]} {
        set lib $env(IVRA)
    } elseif {[regexp {^(.*/ivra-[^/]*)/?.*$} [pwd] -> top]
            && [file isdirectory $top/generic]
            && [file isdirectory $top/library]} {
        set lib $top/library
    } else {
        set name ivra$::ivra::version
        foreach d $auto_path {
            foreach candidate [list [file join $d $name] [file join $d .. $name]] {
                if {[file isdirectory $candidate]} {
                    set lib $candidate
                    break
                }
            }
            if {$lib ne ""} {
                break
            }
        }
    }
    if {$lib eq ""} {
        puts stderr "Cannot locate the Ivra library on your system!"
        return 0
    }
    set ::ivra::lib $lib
    set auto_path [linsert $auto_path 0 $lib]
    foreach p [package names] {
        if {[string match ivra::* $p]} {
            package forget $p
        }
    }
    return 1
}

# Collects the values of option name in the caller's list variable al; with
# cutTheArg the last such option and its values leave the list.
::ivra::Object instproc extractConfigureArg {al name {cutTheArg 0}} {
    upvar 1 $al argList
    set result {}
    set len [llength $argList]
    set first -1
    for {set i 0} {$i < $len - 1} {incr i} {
        if {[lindex $argList $i] ne $name} {
            continue
        }
        set first $i
        set last $i
        for {set j [expr {$i + 1}]} {$j < $len} {incr j} {
            set w [lindex $argList $j]
            if {[string match -* $w]} {
                break
            }
            lappend result $w
            set last $j
        }
    }
    if {$first >= 0 && $cutTheArg != 0} {
        set argList [lreplace $argList $first $last]
    }
    return $result
}

# Revision strings as RCS writes them: "$Date: 2001/01/01 ... $".
::ivra::Object create ::ivra::rcs
::ivra::rcs proc date string {
    lrange $string 1 end-1
}
::ivra::rcs proc version string {
    lindex $string 2
}

set ::ivra::confdir ~/.ivra
set ::ivra::logdir $::ivra::confdir/log

# A safe interpreter has no files: the configuration commands that read or
# write them are left out.
if {[interp issafe]} {
    rename ::ivra::config::load {}
    rename ::ivra::config::mkindex {}
    rename ::ivra::config::check_library_path {}
}

