# ivra::store --
#
#	The common base class of Ivra's storage classes, such as Storage=Sdbm
#	of the package "ivra::store::sdbm". Storage itself only names the
#	family; each subclass brings its own open, close, set, exists, names,
#	unset, firstkey and nextkey. The classes live in ::ivra::store, which
#	exports them: loading a storage package leaves the global namespace,
#	and whatever the user has defined there, alone.

# Storage reads and writes files, which a safe interpreter may not.
if {[interp issafe]} {
    return -code error -errorcode {TCL PACKAGE UNSAFE} \
        "can't use package ivra::store in a safe interpreter:\
        storage classes read and write files"
}

package require Ivra 1.0

namespace eval ::ivra::store {
    namespace export Storage*
}

::ivra::Class create ::ivra::store::Storage

package provide ivra::store 1.0
