# ivra::store --
#
#	The common base class of Ivra's storage classes, such as Storage=Sdbm
#	of the package "ivra::store::sdbm". Storage itself only names the
#	family; each subclass brings its own open, close, set, exists, names,
#	unset, firstkey and nextkey. The object system's commands are made
#	callable unqualified at global level, where subclasses are created
#	with "Class Name -superclass Storage".

package require Ivra 1.0

namespace eval :: {
    namespace import -force ::ivra::Object ::ivra::Class
}

::ivra::Class ::Storage

package provide ivra::store 1.0
