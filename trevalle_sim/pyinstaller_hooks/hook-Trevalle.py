# Imported by the strategy module at start-up, from C: the host's own
# modules, then the interpreter's. The host's modules are part of the host;
# naming them here only makes sure they are bundled even when the host's own
# code imports them late or indirectly.
hiddenimports = ["Wheelkeep", "time", "datetime", "os", "Ratiomill", "json", "Trendpane"]
