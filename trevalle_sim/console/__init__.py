"""What every command shares at the terminal: the values its arguments take,
the forms it prints (table, JSON, CSV), its errors and its progress bars."""
