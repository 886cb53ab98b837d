# Package index of the Ivra core library. load starts a library once per
# interpreter: after "package forget Ivra" the object system running here
# provides the package again, and one taken down cannot start again.
if {![package vsatisfies [package provide Tcl] 8.6]} {return}
package ifneeded Ivra 1.0 [string map [list @lib@ [list [file join $dir libivra1.0.so]]] {
    load @lib@ Ivra
    if {[package provide Ivra] eq {}} {
        if {[info commands ::ivra::provide] eq {}} {
            error "the object system was taken down in this interpreter" \
                {} {IVRA INIT GONE}
        }
        ::ivra::provide
    }
}]
