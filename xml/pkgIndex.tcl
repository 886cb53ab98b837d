# Package index of ivraexpat1.0: the expat command.
package ifneeded ivra::xml::expat 1.0 \
    [list load [file join $dir libivraexpat1.0.so] Ivraexpat]
