// vpdctl fleet URL find: the records of a part number, a CCIN or a serial
// number across the consoles that shipped, in the tool's four forms.
#include "fleet_fixture.h"

namespace {

class FleetFindTest : public FleetTest {
protected:
    // Two consoles: the sample store, and the same store with one more
    // record of part 12R3456, kept in lower case, shipped as CONSOLE-B.
    void ship_two_consoles() {
        ship_json({"--console", "CONSOLE-A"});
        set_record("U0.1-P1-C7", "12r3456", "28F1");
        ship_json({"--console", "CONSOLE-B"});
    }
    ToolRun find(const std::vector<std::string> &before, const std::vector<std::string> &after) {
        std::vector<std::string> args = before;
        args.insert(args.end(), {"fleet", url(), "find"});
        args.insert(args.end(), after.begin(), after.end());
        return vpdctl(args, admin_env());
    }
};

TEST_F(FleetFindTest, FindsAPartInEveryConsoleInEachForm) {
    ship_two_consoles();
    ToolRun table = find({}, {"--pn", "12R3456"});
    ASSERT_EQ(table.exit_code, 0) << table.err;
    EXPECT_EQ(table.out,
              "console CONSOLE-A: 2 records\n"
              "  LOCATION    PART     FIELD_39                    FIELD_52  FIELD_65  CCIN  TIME_STAMP      MT    MODEL  SERIAL   FIELD_120\n"
              "  U0.1-P1-C1  12R3456  00000000000000000000000000                      28E5  20261201093000  9117  570    10ABCDE  00000000000000\n"
              "  U0.1-P1-C2  12R3456  00000000000000000000000000                      28E5  20261201093000  9117  570    10ABCDE  00000000000000\n"
              "console CONSOLE-B: 3 records\n"
              "  LOCATION    PART     FIELD_39                    FIELD_52  FIELD_65  CCIN  TIME_STAMP      MT    MODEL  SERIAL   FIELD_120\n"
              "  U0.1-P1-C1  12R3456  00000000000000000000000000                      28E5  20261201093000  9117  570    10ABCDE  00000000000000\n"
              "  U0.1-P1-C2  12R3456  00000000000000000000000000                      28E5  20261201093000  9117  570    10ABCDE  00000000000000\n"
              "  U0.1-P1-C7  12r3456  00000000000000000000000000                      28F1  " +
                  value("SELECT time_stamp FROM fleet_records WHERE location = 'U0.1-P1-C7'") +
                  "  9117  570    10ABCDE  00000000000000\n");

    ToolRun csv = find({"--format", "csv"}, {"--ccin", "28f1"});
    ASSERT_EQ(csv.exit_code, 0) << csv.err;
    EXPECT_EQ(csv.out.substr(0, csv.out.find('\n') + 1),
              "console_id,location,part_number,field_39,field_52,field_65,ccin,time_stamp,machine_type,model,"
              "serial_number,field_120\r\n");
    EXPECT_NE(csv.out.find("\nCONSOLE-B,U0.1-P1-C7,12r3456,00000000000000000000000000,,,28F1,"), std::string::npos)
        << csv.out;

    ToolRun json = find({"--json"}, {"--serial", "10abcde"});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    nlohmann::json doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["schema"], "vpdctl/1");
    EXPECT_EQ(doc["count"], 9);
    EXPECT_EQ(doc["records"][0]["console_id"], "CONSOLE-A");
    EXPECT_EQ(doc["records"][0]["location"], "U0.1-P1");
    EXPECT_EQ(doc["records"][0]["part_number"], "09P5678");

    ToolRun lines = find({"--format", "ndjson"}, {"--pn", "44V7890"});
    ASSERT_EQ(lines.exit_code, 0) << lines.err;
    EXPECT_EQ(std::count(lines.out.begin(), lines.out.end(), '\n'), 2);
    EXPECT_EQ(nlohmann::json::parse(lines.out.substr(0, lines.out.find('\n')))["location"], "U0.1-P1-M1");
}

TEST_F(FleetFindTest, TellsWhatItFoundNothingOfAndRefusesAnUnclearQuestion) {
    ToolRun before_any_ship = find({}, {"--pn", "12R3456"});
    EXPECT_EQ(before_any_ship.exit_code, 1) << before_any_ship.err;
    EXPECT_NE(before_any_ship.err.find("no console has shipped to database"), std::string::npos) << before_any_ship.err;
    ship_two_consoles();
    struct Case {
        const char *what;
        std::vector<std::string> before, after;
        int exit_code;
        const char *text;
    } cases[] = {
        {"nothing found", {}, {"--pn", "00X0000"}, 1, "no console holds a record of part_number 00X0000"},
        {"nothing found, JSON", {"--json"}, {"--pn", "00X0000"}, 1, "\"count\": 0"},
        {"two keys", {}, {"--pn", "12R3456", "--ccin", "28E5"}, 2, "takes one of --pn, --ccin and --serial"},
        {"no key", {}, {}, 2, "takes one of --pn, --ccin and --serial"},
        {"a text that is no SQL", {}, {"--pn", "x' OR '1'='1"}, 1, "no console holds"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ToolRun run = find(c.before, c.after);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
        EXPECT_NE((run.out + run.err).find(c.text), std::string::npos) << run.out << run.err;
    }
}

}  // namespace
