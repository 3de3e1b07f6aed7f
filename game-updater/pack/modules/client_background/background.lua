-- The backdrop sits directly in the root widget, below everything displayed later.
ui.display("/modules/client_background/background.otui")
