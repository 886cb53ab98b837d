# ivra::store --
#
#	The common base class of Ivra's storage classes, such as Storage=Sdbm
#	of the package "ivra::store::sdbm". Storage itself only names the
#	family; each subclass brings its own open, close, set, exists, names,
#	unset, firstkey and nextkey. The object system's commands are made
#	callable unqualified at global level, where subclasses are created
#	with "Class Name -superclass Storage".

# Storage reads and writes files, which a safe interpreter may not.
if {[interp issafe]} {
    return -code error -errorcode {TCL PACKAGE UNSAFE} \
        "can't use package ivra::store in a safe interpreter:\
        storage classes read and write files"
}

package require Ivra 1.0

namespace eval :: {
    namespace import -force ::ivra::Object ::ivra::Class
}

::ivra::Class ::Storage

package provide ivra::store 1.0
