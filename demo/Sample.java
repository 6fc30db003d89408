import java.util.ArrayList;
import java.util.List;

/**
 * Grades of a class: the file the demo asks completions for.
 */
public class Sample {

    static class Student {
        private final String name;
        private final List<Integer> grades = new ArrayList<>();

        Student(String name) {
            this.name = name;
        }

        String getName() {
            return name;
        }

        void addGrade(int grade) {
            grades.add(grade);
        }

        double average() {
            if (grades.isEmpty()) {
                return 0;
            }
            int total = 0;
            for (int grade : grades) {
                total += grade;
            }
            return (double) total / grades.size();
        }
    }

    private final List<Student> students = new ArrayList<>();

    public Student enrol(String name) {
        Student student = new Student(name);
        students.add(student);
        return student;
    }

    public void printAverages() {
        for (Student student : students) {
            System.out.println(student.getName() + ": " + student.average());
        }
    }

    public static void main(String[] args) {
        Sample sample = new Sample();
        sample.enrol("Ada").addGrade(5);
        sample.enrol("Alan").addGrade(4);
        sample.printAverages();
    }
}
