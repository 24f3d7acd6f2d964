#pragma once
// The client's icons by resource id, drawn rather than shipped: 100 connected,
// 155 disconnected, 156 connecting (the second blink image), 148 to 151 the Status
// page's activity (none, receiving, sending, both).
#include <QIcon>
#include <QPixmap>

QPixmap IconPixmap(int id, int size);
QIcon IconById(int id);
