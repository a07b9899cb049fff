"""The figures the commands report: the exact engine's answer and its text
form, the module's own estimate tallied with its interval, and which base
units a table can take."""
