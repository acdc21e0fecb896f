/*
 * Checks the demo card's contents, the lookup of a file by name, the splitting of a file into job
 * lines and the listing line.
 */
#include "virtual/sd_card.hpp"

#include <gtest/gtest.h>

namespace vemro::virt {
namespace {

TEST(SdCard, DemoFilesAndJobs) {
  std::vector<SdFile> files = demo_sd_files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "essai-carte-sd.nc");
  EXPECT_TRUE(files[1].content.starts_with("(Essai de la carte SD : carre de 60 mm)\nG21 G90 G94\n"));
  EXPECT_NE(files[1].content.find("\nG1 X60 F800\nG1 Y60\n"), std::string::npos);
  EXPECT_TRUE(files[1].content.ends_with("G0 Z5\nM5\n"));

  // Outer spaces, leading slashes and letter case don't count, but the extension does. The result
  // points into `files`, so it lasts only as long as that vector.
  EXPECT_EQ(find_sd_file(files, " //GRAND-carre.NC "), &files[1]);
  EXPECT_EQ(find_sd_file(files, "grand-carre"), nullptr);

  SdJob job = start_sd_job(SdFile{"/dir.nc", "G0X1\r\nG0X2"});
  EXPECT_EQ(job.name, "/dir.nc");
  EXPECT_EQ(job.total_lines, 2u);
  EXPECT_EQ(job.lines.front(), "G0X1\r");              // the line executor's cleaning drops the CR
  EXPECT_EQ(start_sd_job(files[0]).total_lines, 14u);  // the final line feed leaves an empty piece
  // SIZE is the length of the content, 5 characters here.
  EXPECT_EQ(file_list_line(SdFile{"/a.nc", "12345"}), "[FILE:/a.nc|SIZE:5]");
}

}  // namespace
}  // namespace vemro::virt
