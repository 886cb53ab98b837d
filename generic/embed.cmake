# cmake -DIN=script.tcl -DOUT=file.cpp -P embed.cmake
# Writes the script as one C++ raw string constant.
file(READ ${IN} content)
string(FIND "${content}" ")IVRA_SCRIPT\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw string delimiter")
endif()
file(WRITE ${OUT}.tmp
  "// Generated from predefined.tcl by embed.cmake; edit that file instead.\n"
  "extern const char ivraPredefinedScript[];\n"
  "const char ivraPredefinedScript[] = R\"IVRA_SCRIPT(${content})IVRA_SCRIPT\";\n")
file(RENAME ${OUT}.tmp ${OUT})
