# Imported by the installer module at start-up, from C. Every bundle has
# them already; they are named for completeness.
hiddenimports = ["os", "sys"]
