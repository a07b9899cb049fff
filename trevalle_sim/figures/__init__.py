"""The figures the commands report: the exact engine's answer and its text
form, the module's own estimate tallied with its interval, which base units
a table can take, and the advice rule that reads them (advice.py)."""
