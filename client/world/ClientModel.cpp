/*
 * Sets up the starting picture of the window and answers small questions about the model, such as
 * the arena's limits and our own row. The designed objects become element 0 of the control arrays,
 * which ControlArray::create copies for further slots. The row ownSlot finds also indexes the
 * flight and shot tables and the ship, barrel and name tag arrays.
 */
#include "world/ClientModel.h"

#include "codec/NumberText.h"

#include <algorithm>

namespace zanthe::world {

namespace {

// Element 0 is also slot 0's ship, which stepShips moves, so a copy created later starts from its
// current place, not from these numbers.
Shape designedShip() {
    Shape s;
    s.kind = Shape::Kind::Circle;
    s.left = 2280;
    s.top = 2520;
    s.width = 500;
    s.height = 500;
    s.visible = false;
    s.borderColour = rgb(255, 255, 255);
    s.filled = false;
    return s;
}

Line designedBarrel() {
    Line l;
    l.x1 = 2520;
    l.y1 = 2760;
    l.x2 = 3020;
    l.y2 = 2760;
    l.visible = false;
    l.borderColour = rgb(255, 255, 255);
    return l;
}

Label designedNameTag() {
    Label l;
    l.caption = QStringLiteral("NameTag");
    l.left = 2160;
    l.top = 3120;
    l.width = 1335;
    l.height = 255;
    l.visible = false;
    l.foreColour = rgb(255, 255, 255);
    l.fontName = QStringLiteral("MS Sans Serif");
    l.fontPoints = 8.25;
    return l;
}

Shape designedLaser() {
    Shape s;
    s.kind = Shape::Kind::Circle;
    s.left = 1200;
    s.top = 360;
    s.width = 105;
    s.height = 105;
    s.visible = false;
    s.borderColour = rgb(0, 0, 0);
    s.fillColour = rgb(255, 0, 0);
    s.filled = true;
    return s;
}

Line whiteLine(float x1, float y1, float x2, float y2, int width) {
    Line l;
    l.x1 = x1;
    l.y1 = y1;
    l.x2 = x2;
    l.y2 = y2;
    l.visible = true;
    l.borderColour = rgb(255, 255, 255);
    l.borderWidth = width;
    return l;
}

} // namespace

// The right end of arenaEdge, (12240, 7440), also sets the walls that stepShips keeps ships
// within.
ClientModel::ClientModel()
    : ships(designedShip()), barrels(designedBarrel()), nameTags(designedNameTag()),
      lasers(designedLaser()), arenaEdge(whiteLine(0, 7440, 12240, 7440, 3)),
      chatDivider(whiteLine(6120, 7440, 6120, 9840, 2)),
      scoreboardEdge(whiteLine(6120, 7890, 12240, 7890, 1)) {}

float arenaRight(const ClientModel& model) {
    return model.arenaEdge.x2;
}
float arenaBottom(const ClientModel& model) {
    return model.arenaEdge.y2;
}

int ownSlot(const ClientModel& model) {
    for (int row = 0; row < model.scoreboard.ids.count(); ++row) {
        const QString& text = model.scoreboard.ids.items.at(row);
        // A row that is not a number ends the scan.
        const std::optional<double> value = codec::strictNumber(text);
        if (!value)
            return -1;
        // A double holds every 32-bit id exactly. The first match wins: ids 4, 9, 9 with ownId 9
        // give row 1.
        if (*value == static_cast<double>(model.ownId))
            return row;
    }
    return -1;
}

void addChatLine(ClientModel& model, const QString& line) {
    if (model.chat)
        model.chat->addChatLine(line);
}

} // namespace zanthe::world
