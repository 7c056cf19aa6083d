# The device's port folders (guiport/*) install themselves from static initialisers, which no
# code refers to: they are linked as whole archives, never plainly.
#
# ota_link_port(<target> <PRIVATE|PUBLIC|INTERFACE> <port libraries...>)
function(ota_link_port target scope)
  list(JOIN ARGN "," libs)
  target_link_libraries(${target} ${scope} "$<LINK_LIBRARY:WHOLE_ARCHIVE,${libs}>")
endfunction()
